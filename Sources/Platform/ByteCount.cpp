#include "Platform/ByteCount.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace vb::platform {

std::string fileSizeText(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  struct Unit {
    const char* name;
    int decimals;
  };
  static constexpr std::array<Unit, 6> units = {{{"kB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
  double scaled = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (unit + 1 < units.size() && scaled >= 1000.0) {
    scaled /= 1000.0;
    ++unit;
  }
  // 999,999 bytes would round to "1000 kB": such values take the next unit.
  const double step = std::pow(10.0, units[unit].decimals);
  if (std::round(scaled * step) / step >= 1000.0 && unit + 1 < units.size()) {
    scaled /= 1000.0;
    ++unit;
  }
  std::string digits = fmt::format("{:.{}f}", scaled, units[unit].decimals);
  if (digits.find('.') != std::string::npos) {
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  return digits + " " + units[unit].name;
}

}  // namespace vb::platform

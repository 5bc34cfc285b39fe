#include "Platform/ByteCount.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "Platform/Text.hpp"

namespace vb::platform {
namespace {

struct Unit {
  const char* name;
  const char* browserName;
  int decimals;
};
constexpr std::array<Unit, 6> units = {
    {{"kB", "KB", 0}, {"MB", "MB", 1}, {"GB", "GB", 2}, {"TB", "TB", 2}, {"PB", "PB", 2}, {"EB", "EB", 2}}};

struct Scaled {
  double value = 0;
  std::size_t unit = 0;
  int decimals = 0;  // trailing zeros already dropped
};

// Bytes from 1,000 up in the largest unit that keeps the value under 1000 once rounded.
Scaled scaled(std::int64_t bytes) {
  Scaled out{static_cast<double>(bytes) / 1000.0, 0, 0};
  while (out.unit + 1 < units.size() && out.value >= 1000.0) {
    out.value /= 1000.0;
    ++out.unit;
  }
  // 999,999 bytes would round to "1000 kB": such values take the next unit.
  const double step = std::pow(10.0, units[out.unit].decimals);
  if (std::round(out.value * step) / step >= 1000.0 && out.unit + 1 < units.size()) {
    out.value /= 1000.0;
    ++out.unit;
  }
  out.decimals = units[out.unit].decimals;
  while (out.decimals > 0 && std::fmod(std::round(out.value * std::pow(10.0, out.decimals)), 10.0) == 0.0) {
    --out.decimals;
  }
  return out;
}

}  // namespace

std::string fileSizeText(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  const Scaled size = scaled(bytes);
  return fmt::format("{:.{}f} {}", size.value, size.decimals, units[size.unit].name);
}

std::string fileByteCount(std::int64_t bytes, const std::string& locale) {
  if (bytes <= 0) return "Zero KB";
  if (bytes < 1000) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  const Scaled size = scaled(bytes);
  return Text::localeDecimal(size.value, size.decimals, locale) + " " + units[size.unit].browserName;
}

}  // namespace vb::platform

#include <cmath>

#include <fmt/format.h>

#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"

namespace vb {

std::string NativeTimelineView::clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounded to tenths before it is split, so 59.97 reads 01:00.0 and never 00:60.0.
  const double tenths = std::round(seconds * 10.0) / 10.0;
  const auto minutes = static_cast<long long>(std::floor(tenths / 60.0));
  const double rest = std::fmod(tenths, 60.0);
  // {fmt} ignores the process locale, so the decimal point stays "." everywhere.
  return fmt::format("{:02d}:{:04.1f}", minutes, rest);
}

}  // namespace vb

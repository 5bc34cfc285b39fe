#pragma once
// Wall-clock time and a monotonic clock that keeps counting while the computer sleeps.
#include <functional>
#include <string>

namespace vb::platform {

struct Clock {
  // Seconds since 1970, with sub-second precision.
  static double now();
  // Seconds on CLOCK_BOOTTIME: for time limits that must include time spent asleep.
  static double uptime();
  // "2026-12-17T19:33:14Z" (whole seconds, UTC), or with milliseconds when `fractional`.
  static std::string iso8601(double secondsSince1970, bool fractional = false);
  // Parses the forms iso8601 writes (with or without fraction, "Z" or a numeric offset).
  // Returns false for anything else.
  static bool parseISO8601(const std::string& text, double& secondsSince1970);
};

using NowFunction = std::function<double()>;

}  // namespace vb::platform

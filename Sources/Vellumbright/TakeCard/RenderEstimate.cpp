/*
 * Words a render's expected completion as a clock time plus the time left, rounded up to whole
 * minutes.
 */
#include "Vellumbright/TakeCard/RenderEstimate.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/DateText.hpp"

namespace vb::RenderEstimate {

std::string estimate(std::optional<double> completion, double now, const std::string& locale,
                     const std::string& timeZone) {
  if (!completion) return "\u00b7 estimate after the first render finishes";
  // Far-off or broken dates stay countable.
  const double minutes = std::min(std::ceil((*completion - now) / 60.0), 1e12);
  const std::string clock = platform::DateText::sameCalendarDay(*completion, now, locale, timeZone)
                                ? platform::DateText::shortTime(*completion, locale, timeZone)
                                : platform::DateText::abbreviatedDateAndShortTime(*completion, locale, timeZone);
  std::string left;
  // Negated so that a NaN lands here too, along with completions already past. 60 seconds left is
  // one minute and reads "under a minute"; 61 rounds up to "2 min".
  if (!(minutes >= 2)) {
    left = "under a minute";
  } else if (minutes < 60) {
    left = std::to_string(static_cast<long long>(minutes)) + " min";
  } else {
    // 125 minutes become "2 h 5 min".
    const auto whole = static_cast<long long>(minutes);
    left = std::to_string(whole / 60) + " h " + std::to_string(whole % 60) + " min";
  }
  return "\u00b7 ready about " + clock + " (in " + left + ")";
}

}  // namespace vb::RenderEstimate

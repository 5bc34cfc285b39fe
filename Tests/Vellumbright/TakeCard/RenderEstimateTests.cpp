/*
 * Checks the line of text that tells a user when a render should be ready. A small wrapper fixes
 * the clock and the UTC zone, so a completion time and a locale settle the whole result. The first
 * test covers missing, same-day and next-day times, the second the locale.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/DateText.hpp"
#include "Vellumbright/TakeCard/RenderEstimate.hpp"

namespace vb {
namespace {

namespace DateText = platform::DateText;

const double now = 1746113400;  // 2025-05-01 15:30:00 UTC

std::string estimate(std::optional<double> completion, const std::string& locale = "en_US") {
  return RenderEstimate::estimate(completion, now, locale, "UTC");
}

TEST(RenderEstimate, SaysWhenTheRenderShouldBeReady) {
  EXPECT_EQ(estimate(std::nullopt), "\u00b7 estimate after the first render finishes");
  struct Case {
    const char* name;
    double offset;
    const char* left;
  };
  // The time left is rounded up to whole minutes, then split into hours: 61 s gives 2 min, and
  // 3541 s gives 60 min, written as 1 h 0 min. Exactly 60 s, and a time already passed, still read
  // as under a minute.
  const std::vector<Case> sameDay = {
      {"30 s", 30, "under a minute"},
      {"60 s", 60, "under a minute"},
      {"61 s", 61, "2 min"},
      {"15 min", 15 * 60, "15 min"},
      {"60 min", 3600, "1 h 0 min"},
      {"59 min 1 s", 59 * 60 + 1, "1 h 0 min"},
      {"2 h", 7200, "2 h 0 min"},
      {"an estimate already passed", -600, "under a minute"},
  };
  for (const Case& c : sameDay) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate(now + c.offset),
              "\u00b7 ready about " + DateText::shortTime(now + c.offset, "en_US", "UTC") + " (in " + c.left + ")");
  }
  // 00:10 the next day: the date comes before the time.
  const double nextDay = now + 8 * 3600 + 40 * 60;
  const std::string text = estimate(nextDay);
  EXPECT_EQ(text, "\u00b7 ready about " + DateText::abbreviatedDateAndShortTime(nextDay, "en_US", "UTC") + " (in 8 h 40 min)");
  EXPECT_NE(text.find(DateText::abbreviatedDate(nextDay, "en_US", "UTC")), std::string::npos) << text;
}

TEST(RenderEstimate, ClockFollowsTheLocale) {
  EXPECT_EQ(estimate(now + 15 * 60, "en_US"), "\u00b7 ready about 3:45\u202fPM (in 15 min)");
  EXPECT_EQ(estimate(now + 15 * 60, "de_DE"), "\u00b7 ready about 15:45 (in 15 min)");
  EXPECT_EQ(estimate(std::nullopt, "de_DE"), "\u00b7 estimate after the first render finishes");
}

}  // namespace
}  // namespace vb

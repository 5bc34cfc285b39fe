/*
 * Checks the date and time texts made from seconds since 1970 against exact strings for chosen
 * locales and time zones. Each call names its locale and zone, so the expected strings do not lean
 * on the settings of the machine. The combined date-and-time texts are checked only for holding
 * both parts in order, and the day comparison is tried around a midnight that falls at different
 * instants in two zones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/DateText.hpp"

namespace DateText = vb::platform::DateText;

TEST(DateText, ClockTimesFollowTheLocaleAndTimeZone) {
  // 2025-05-01 15:45:00 UTC.
  const double afternoon = 1746114300;
  struct Case {
    const char* locale;
    const char* zone;
    std::string time, date;
  };
  const std::vector<Case> cases = {
      {"en_US", "UTC", "3:45\u202fPM", "May 1, 2025"},
      {"de_DE", "UTC", "15:45", "01.05.2025"},
      {"de_DE", "Europe/Berlin", "17:45", "01.05.2025"},
      {"en_US", "Pacific/Auckland", "3:45\u202fAM", "May 2, 2025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.zone);
    EXPECT_EQ(DateText::shortTime(afternoon, c.locale, c.zone), c.time);
    EXPECT_EQ(DateText::abbreviatedDate(afternoon, c.locale, c.zone), c.date);
    // The words or marks that join the two parts are left open; only the presence of both parts
    // and the date coming first are required.
    const std::string both = DateText::abbreviatedDateAndShortTime(afternoon, c.locale, c.zone);
    EXPECT_NE(both.find(c.date), std::string::npos) << both;
    EXPECT_NE(both.find(c.time), std::string::npos) << both;
    EXPECT_LT(both.find(c.date), both.find(c.time)) << both;
  }
}

TEST(DateText, SameCalendarDayIsTheDayInTheTimeZone) {
  const double lateEvening = 1746143940;  // 2025-05-01 23:59 UTC
  const double afterMidnight = lateEvening + 11 * 60;  // 00:10 the next day
  EXPECT_FALSE(DateText::sameCalendarDay(lateEvening, afterMidnight, "en_US", "UTC"));
  EXPECT_TRUE(DateText::sameCalendarDay(lateEvening - 3600, lateEvening, "en_US", "UTC"));
  // 19:59 and 20:10 in New York.
  EXPECT_TRUE(DateText::sameCalendarDay(lateEvening, afterMidnight, "en_US", "America/New_York"));
  // The same day of the year in another year is another day.
  EXPECT_FALSE(DateText::sameCalendarDay(lateEvening, lateEvening + 365 * 86400.0, "en_US", "UTC"));
}

TEST(DateText, StandardTimesCarrySeconds) {
  // 2025-05-01 15:45:07 UTC.
  const double afternoon = 1746114307;
  struct Case {
    const char* locale;
    std::string time, date;
  };
  const std::vector<Case> cases = {
      {"en_US", "3:45:07\u202fPM", "May 1, 2025"},
      {"de_DE", "15:45:07", "01.05.2025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(DateText::standardTime(afternoon, c.locale, "UTC"), c.time);
    const std::string both = DateText::abbreviatedDateAndStandardTime(afternoon, c.locale, "UTC");
    EXPECT_NE(both.find(c.date), std::string::npos) << both;
    EXPECT_NE(both.find(c.time), std::string::npos) << both;
    EXPECT_LT(both.find(c.date), both.find(c.time)) << both;
  }
}

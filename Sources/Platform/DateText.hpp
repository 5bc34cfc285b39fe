#pragma once
// Clock times and dates as the user reads them, over ICU. An empty locale or time zone means the
// user's current one (from the environment); a zone is an Olson name ("UTC", "Europe/Berlin").
// Kept apart from Platform/Text.hpp, which most of the core includes.
#include <string>

namespace vb::platform::DateText {

// The time of day of `secondsSince1970` in the short style: hours and minutes ("3:45 PM", "15:45").
std::string shortTime(double secondsSince1970, const std::string& locale = {}, const std::string& timeZone = {});
// The date in the abbreviated style ("May 2, 2025", "02.05.2025").
std::string abbreviatedDate(double secondsSince1970, const std::string& locale = {}, const std::string& timeZone = {});
// Both, joined as the locale joins a date and a time ("May 2, 2025, 12:10 AM").
std::string abbreviatedDateAndShortTime(double secondsSince1970, const std::string& locale = {},
                                        const std::string& timeZone = {});
// The time of day in the standard style, with seconds ("3:45:07 PM", "15:45:07").
std::string standardTime(double secondsSince1970, const std::string& locale = {}, const std::string& timeZone = {});
// The abbreviated date and the standard time, joined as the locale joins them ("May 2, 2025, 12:10:05 AM").
std::string abbreviatedDateAndStandardTime(double secondsSince1970, const std::string& locale = {},
                                           const std::string& timeZone = {});
// True when both instants fall on the same calendar day of the locale's calendar in `timeZone`.
bool sameCalendarDay(double a, double b, const std::string& locale = {}, const std::string& timeZone = {});

}  // namespace vb::platform::DateText

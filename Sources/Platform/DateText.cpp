#include "Platform/DateText.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Platform/Clock.hpp"

namespace vb::platform {

namespace {

icu::Locale userLocale(const std::string& locale) {
  return locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
}

std::unique_ptr<icu::TimeZone> userZone(const std::string& timeZone) {
  if (timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
}

std::string formattedDate(icu::DateFormat* format, double secondsSince1970, const std::string& timeZone) {
  if (!format) return Clock::iso8601(secondsSince1970);
  format->adoptTimeZone(userZone(timeZone).release());
  icu::UnicodeString out;
  format->format(static_cast<UDate>(secondsSince1970 * 1000.0), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// Making an ICU formatter costs far more than using one: views that write many times a second
// (a list of jobs reloading) keep one per style, locale and zone on each thread.
std::string cachedFormat(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle, double secondsSince1970,
                         const std::string& locale, const std::string& timeZone) {
  struct Entry {
    std::string key;
    std::unique_ptr<icu::DateFormat> format;
  };
  thread_local std::vector<Entry> cache;
  const icu::Locale chosen = userLocale(locale);
  std::unique_ptr<icu::TimeZone> zone = userZone(timeZone);
  icu::UnicodeString zoneID;
  zone->getID(zoneID);
  std::string key = std::to_string(static_cast<int>(dateStyle)) + "/" + std::to_string(static_cast<int>(timeStyle)) +
                    "/" + chosen.getName() + "/";
  zoneID.toUTF8String(key);
  icu::DateFormat* format = nullptr;
  for (const Entry& entry : cache) {
    if (entry.key == key) format = entry.format.get();
  }
  if (!format) {
    std::unique_ptr<icu::DateFormat> made(icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, chosen));
    if (!made) return Clock::iso8601(secondsSince1970);
    made->adoptTimeZone(zone.release());
    if (cache.size() >= 8) cache.erase(cache.begin());
    format = made.get();
    cache.push_back({std::move(key), std::move(made)});
  }
  icu::UnicodeString out;
  format->format(static_cast<UDate>(secondsSince1970 * 1000.0), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

std::string DateText::shortTime(double secondsSince1970, const std::string& locale, const std::string& timeZone) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, userLocale(locale)));
  return formattedDate(format.get(), secondsSince1970, timeZone);
}

std::string DateText::abbreviatedDate(double secondsSince1970, const std::string& locale, const std::string& timeZone) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, userLocale(locale)));
  return formattedDate(format.get(), secondsSince1970, timeZone);
}

std::string DateText::abbreviatedDateAndShortTime(double secondsSince1970, const std::string& locale,
                                              const std::string& timeZone) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, userLocale(locale)));
  return formattedDate(format.get(), secondsSince1970, timeZone);
}

std::string DateText::standardTime(double secondsSince1970, const std::string& locale, const std::string& timeZone) {
  return cachedFormat(icu::DateFormat::kNone, icu::DateFormat::kMedium, secondsSince1970, locale, timeZone);
}

std::string DateText::abbreviatedDateAndStandardTime(double secondsSince1970, const std::string& locale,
                                                     const std::string& timeZone) {
  return cachedFormat(icu::DateFormat::kMedium, icu::DateFormat::kMedium, secondsSince1970, locale, timeZone);
}

bool DateText::sameCalendarDay(double a, double b, const std::string& locale, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(userZone(timeZone).release(), userLocale(locale), status));
  if (U_FAILURE(status) || !calendar) return static_cast<long long>(a / 86400) == static_cast<long long>(b / 86400);
  auto day = [&](double seconds) {
    calendar->setTime(static_cast<UDate>(seconds * 1000.0), status);
    return std::array<int32_t, 3>{calendar->get(UCAL_ERA, status), calendar->get(UCAL_EXTENDED_YEAR, status),
                                  calendar->get(UCAL_DAY_OF_YEAR, status)};
  };
  const auto first = day(a);
  const auto second = day(b);
  return U_SUCCESS(status) && first == second;
}

}  // namespace vb::platform

#include "Platform/NumberText.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace vb::platform {

std::string NumberText::localeNumber(double value, const std::string& locale) {
  const icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  // Making a formatter costs far more than using one: each thread keeps one per locale.
  struct Entry {
    std::string locale;
    std::unique_ptr<icu::NumberFormat> format;
  };
  thread_local std::vector<Entry> cache;
  icu::NumberFormat* format = nullptr;
  for (const Entry& entry : cache) {
    if (entry.locale == chosen.getName()) format = entry.format.get();
  }
  if (!format) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> made(icu::NumberFormat::createInstance(chosen, status));
    if (U_FAILURE(status) || !made) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g", value);
      return buffer;
    }
    made->setMaximumFractionDigits(3);
    if (cache.size() >= 8) cache.erase(cache.begin());
    format = made.get();
    cache.push_back({chosen.getName(), std::move(made)});
  }
  icu::UnicodeString out;
  format->format(value, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace vb::platform

#include "Platform/NumberText.hpp"

#include <cstdio>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace vb::platform {

std::string NumberText::localeNumber(double value, const std::string& locale) {
  const icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(chosen, status));
  if (U_FAILURE(status) || !format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
  }
  format->setMaximumFractionDigits(3);
  icu::UnicodeString out;
  format->format(value, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace vb::platform

#pragma once
// Numbers as the user reads them, over ICU. Kept apart from Platform/Text.hpp, which most of the
// core includes.
#include <string>

namespace vb::platform::NumberText {

// A number in the default decimal style of `locale`: its grouping, up to three fraction digits
// ("1,234.5" in en, "1.234,5" in de_DE); an empty locale means the user's current locale.
std::string localeNumber(double value, const std::string& locale = {});

}  // namespace vb::platform::NumberText

#pragma once
// Counting and cutting UTF-8 text the way users see it (user-perceived characters, ICU
// grapheme clusters), and the single-line test that secrets must pass.
#include <cstddef>
#include <string>
#include <string_view>

namespace vb::platform {

// The number of user-perceived characters ("e" + combining accent counts once).
size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters (the whole text when it is shorter).
std::string prefixCharacters(std::string_view utf8, size_t count);

// True when the text holds a scalar of general category Cc or Cf (line breaks, tabs, the other
// C0 and C1 controls, zero-width joiners, direction marks...) or is not valid UTF-8.
bool containsControlOrFormat(std::string_view utf8);

// True when the text is valid UTF-8.
bool isValidUTF8(std::string_view bytes);

}  // namespace vb::platform

#include "Platform/Characters.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Text.hpp"

namespace vb::platform {

// Counting and cutting by user-perceived characters is the text layer's; these names stay for
// the credential and key-backup code that uses them.
size_t characterCount(std::string_view utf8) { return Text::graphemeCount(utf8); }

std::string prefixCharacters(std::string_view utf8, size_t count) { return Text::graphemePrefix(utf8, count); }

bool containsControlOrFormat(std::string_view utf8) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  while (offset < length) {
    UChar32 c;
    U8_NEXT(utf8.data(), offset, length, c);
    if (c < 0) return true;
    int8_t category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
  }
  return false;
}

bool isValidUTF8(std::string_view bytes) { return Text::isValidUTF8(bytes); }

}  // namespace vb::platform

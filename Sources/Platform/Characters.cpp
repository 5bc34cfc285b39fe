#include "Platform/Characters.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace vb::platform {

namespace {

// Calls `visit(byteOffset)` for every grapheme boundary after the start; stops when it returns
// false. Falls back to code points if ICU cannot make a break iterator.
template <class Visit>
void forEachBoundary(std::string_view utf8, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && iterator) {
    iterator->setText(text, status);
  }
  if (U_FAILURE(status) || !iterator) {
    utext_close(text);
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(utf8.size());
    while (offset < length) {
      UChar32 c;
      U8_NEXT(utf8.data(), offset, length, c);
      if (!visit(static_cast<size_t>(offset))) return;
    }
    return;
  }
  // With UTF-8 input the iterator's positions are byte offsets.
  for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) {
    if (!visit(static_cast<size_t>(boundary))) break;
  }
  utext_close(text);
}

}  // namespace

size_t characterCount(std::string_view utf8) {
  size_t count = 0;
  forEachBoundary(utf8, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefixCharacters(std::string_view utf8, size_t count) {
  if (count == 0) return {};
  size_t seen = 0, end = utf8.size();
  forEachBoundary(utf8, [&](size_t offset) {
    if (++seen == count) {
      end = offset;
      return false;
    }
    return true;
  });
  return std::string(utf8.substr(0, end));
}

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

bool isValidUTF8(std::string_view bytes) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes.data(), offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace vb::platform

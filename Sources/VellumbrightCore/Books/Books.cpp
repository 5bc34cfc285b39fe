#include "VellumbrightCore/Books/Books.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = text.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// User-perceived characters, as a reader counts them.
int64_t characterCount(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text.countChar32();
  breaks->setText(text);
  int64_t count = 0;
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
  return count;
}

}  // namespace

std::string bookTitleKey(const std::string& title) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(title);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfkc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  icu::UnicodeString key = trimmed(text);
  key.toLower(icu::Locale::getRoot());
  return utf8(key);
}

namespace locked {

std::vector<BookRow> bookRows(NativeEngine& engine) {
  std::vector<BookRow> rows;
  for (const Document& book : engine.find("native_books", Document::object())) {
    auto id = book.find("_id");
    auto title = book.find("title");
    if (id == book.end() || title == book.end() || !id->is_string() || !title->is_string()) continue;
    rows.push_back({id->get<std::string>(), title->get<std::string>()});
  }
  return rows;
}

BookRow ensureBook(NativeEngine& engine, const std::string& title) {
  icu::UnicodeString text = trimmed(icu::UnicodeString::fromUTF8(title));
  if (text.isEmpty() || characterCount(text) > 200) throw NativeFailure("Enter a book title under 200 characters.");
  std::string given = utf8(text);
  std::string key = bookTitleKey(given);
  for (BookRow& row : bookRows(engine)) {
    if (bookTitleKey(row.title) == key) return row;
  }
  BookRow created{platform::Uuid::makeLower(), given};
  Document row = {{"_id", created.id}, {"title", created.title}, {"createdAt", platform::Clock::iso8601(engine.now())}};
  engine.command({{"insert", "native_books"}, {"documents", Document::array({row})}});
  return created;
}

}  // namespace locked

std::vector<BookRow> bookRows(NativeEngine& engine) {
  auto lock = engine.serialise();
  return locked::bookRows(engine);
}

BookRow ensureBook(NativeEngine& engine, const std::string& title) {
  auto lock = engine.serialise();
  return locked::ensureBook(engine, title);
}

}  // namespace vb

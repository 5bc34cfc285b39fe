#include "VellumbrightCore/Books/Books.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

using platform::Text;

std::string bookTitleKey(const std::string& title) { return Text::lowercased(Text::trimmed(Text::nfkc(title))); }

std::vector<BookRow> bookRows(NativeEngine& engine) {
  auto lock = engine.serialise();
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
  auto lock = engine.serialise();
  const std::string given = Text::trimmed(title);
  if (given.empty() || Text::graphemeCount(given) > 200) throw NativeFailure("Enter a book title under 200 characters.");
  const std::string key = bookTitleKey(given);
  for (BookRow& row : bookRows(engine)) {
    if (bookTitleKey(row.title) == key) return row;
  }
  BookRow created{Text::lowercased(engine.uuid()), given};
  Document row = {{"_id", created.id}, {"title", created.title}, {"createdAt", platform::Clock::iso8601(engine.now())}};
  engine.command({{"insert", "native_books"}, {"documents", Document::array({std::move(row)})}});
  return created;
}

Book createBook(NativeEngine& engine, const std::string& title) {
  auto lock = engine.serialise();
  engine.heartbeat();
  BookRow row = ensureBook(engine, title);
  for (Book& book : books(engine)) {
    if (book.id == row.id) return std::move(book);
  }
  return Book(row.id, row.title, 0);
}

}  // namespace vb

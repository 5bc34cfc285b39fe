/*
 * Joins book rows with chapter heads to produce the book and chapter lists, and creates book rows
 * where a title has none. A chapter finds its book by stored id first and by title key second, so
 * the listing of books first creates missing rows and then reads the chapters. The functions that
 * touch the store hold the engine's lock and call one another while holding it, which needs a
 * re-entrant lock.
 */
#include "VellumbrightCore/Books/Books.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {

using platform::Text;

// Composition comes first because it can turn special spaces into plain ones and full-width
// letters into ordinary ones, which the later steps then handle: full-width "ABC" followed by a
// no-break space becomes "abc".
std::string bookTitleKey(const std::string& title) { return Text::lowercased(Text::trimmed(Text::nfkc(title))); }

std::vector<BookRow> bookRows(NativeEngine& engine) {
  auto lock = engine.serialise();
  std::vector<BookRow> rows;
  for (const Document& book : engine.find("native_books", Document::object())) {
    auto id = book.find("_id");
    auto title = book.find("title");
    // Rows without a text id and title are passed over, so callers can use both fields unchecked.
    if (id == book.end() || title == book.end() || !id->is_string() || !title->is_string()) continue;
    rows.push_back({id->get<std::string>(), title->get<std::string>()});
  }
  return rows;
}

BookRow ensureBook(NativeEngine& engine, const std::string& title) {
  // Held from the lookup to the insert, so two callers with the same new title cannot both find
  // nothing and create two books.
  auto lock = engine.serialise();
  const std::string given = Text::trimmed(title);
  // Length is counted in graphemes after trimming, so a letter with a combining accent counts once
  // and outer spaces do not count.
  if (given.empty() || Text::graphemeCount(given) > 200) throw NativeFailure("Enter a book title under 200 characters.");
  const std::string key = bookTitleKey(given);
  for (BookRow& row : bookRows(engine)) {
    // The stored spelling is returned, not the given one: asking for "my book" can yield "My
    // Book".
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
  // The full listing supplies the chapter count and working folder, which a bare row lacks; an
  // existing book may already have chapters.
  for (Book& book : books(engine)) {
    if (book.id == row.id) return std::move(book);
  }
  return Book(row.id, row.title, 0);
}

std::vector<Chapter> chapters(NativeEngine& engine) {
  auto lock = engine.serialise();
  std::vector<BookRow> rows = bookRows(engine);
  // Keys are worked out once here rather than again for each chapter; rowKeys[i] belongs to
  // rows[i], so both must keep the same order.
  std::vector<std::string> rowKeys;
  rowKeys.reserve(rows.size());
  for (const BookRow& row : rows) rowKeys.push_back(bookTitleKey(row.title));

  std::vector<Chapter> list;
  for (const Document& head : engine.find("native_projects", Document::object())) {
    Chapter chapter;
    chapter.id = fields::text(head, "_id").value_or("");
    chapter.title = fields::text(head, "title").value_or("Untitled");
    // Points into `rows`, which must not change while the loop runs.
    const BookRow* book = nullptr;
    auto bookId = head.find("bookId");
    if (bookId != head.end() && bookId->is_string()) {
      for (const BookRow& row : rows) {
        if (row.id == bookId->get_ref<const std::string&>()) {
          book = &row;
          break;
        }
      }
    }
    // Reached without a text book id and also when the id names no usable row. The first row with
    // an equal title key wins.
    if (!book) {
      std::string key = bookTitleKey(chapter.title);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rowKeys[i] == key) {
          book = &rows[i];
          break;
        }
      }
    }
    // The book's own title replaces the one in the head, so chapters of one book show the same
    // spelling.
    if (book) {
      chapter.bookId = book->id;
      chapter.title = book->title;
    }
    chapter.chapter = fields::text(head, "chapter").value_or("Chapter");
    auto shots = head.find("shots");
    chapter.shots = shots != head.end() && shots->is_number_integer() ? shots->get<std::int64_t>() : 0;
    std::string status = fields::text(head, "status").value_or("");
    // A missing, non-text or empty status is listed as complete.
    chapter.status = status.empty() ? "complete" : status;
    auto mode = head.find("sourceMode");
    chapter.isScript = mode != head.end() && mode->is_string() && mode->get_ref<const std::string&>() == "script";
    list.push_back(std::move(chapter));
  }
  const platform::LocalizedOrder order;
  std::stable_sort(list.begin(), list.end(), [&](const Chapter& a, const Chapter& b) { return order(a.chapter, b.chapter); });
  return list;
}

std::vector<Book> books(NativeEngine& engine) {
  auto lock = engine.serialise();
  for (const Document& head : engine.find("native_projects", Document::object())) {
    auto bookId = head.find("bookId");
    // A text id is enough to skip the chapter here, even if no row carries that id.
    if (bookId != head.end() && bookId->is_string()) continue;
    ensureBook(engine, fields::text(head, "title").value_or("Untitled"));
  }
  // Must follow the loop above: chapters matched by title can only be counted once their book row
  // exists.
  std::vector<Chapter> listed = chapters(engine);
  const auto& roots = engine.state<WorkingFolders>().bookRoots;
  std::vector<Book> list;
  for (const BookRow& row : bookRows(engine)) {
    Book book;
    book.id = row.id;
    book.title = row.title;
    book.chapters = static_cast<std::int64_t>(std::count_if(listed.begin(), listed.end(), [&](const Chapter& chapter) {
      return chapter.bookId && *chapter.bookId == row.id;
    }));
    auto root = roots.find(row.id);
    if (root != roots.end()) book.workingFolder = root->second;
    list.push_back(std::move(book));
  }
  const platform::LocalizedOrder order;
  std::stable_sort(list.begin(), list.end(), [&](const Book& a, const Book& b) { return order(a.title, b.title); });
  return list;
}

}  // namespace vb

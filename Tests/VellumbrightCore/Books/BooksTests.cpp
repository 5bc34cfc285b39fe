/*
 * Runs the book functions against the engine of a test library and checks both what they return
 * and what native_books then holds. Titles are trimmed, limited in length and matched loosely, so
 * asking for a known book returns the stored row instead of adding one. Where a call must write
 * nothing, the test takes library.collections() beforehand and compares it afterwards.
 */
#include "VellumbrightCore/Books/Books.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

using nlohmann::json;

class BooksTest : public ::testing::Test {
 protected:
  test::ChapterLibrary library;
  // Bound to the engine inside library, so it must be declared after it: members are initialised
  // in order.
  NativeEngine& engine = *library.engine;
};

TEST_F(BooksTest, NewBookKeepsTheTrimmedTitle) {
  BookRow made = ensureBook(engine, "  \tThe Long Road \n");
  EXPECT_EQ(made.title, "The Long Road");
  // 36 characters without upper-case hex digits, the shape of a lower-case hyphenated UUID.
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.id.find_first_of("ABCDEF"), std::string::npos);
  auto rows = library.rows("native_books");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["_id"], made.id);
  EXPECT_EQ(rows[0]["title"], "The Long Road");
  EXPECT_EQ(rows[0]["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(bookRows(engine), std::vector<BookRow>{made});
}

TEST_F(BooksTest, MatchingTitlesFindTheStoredBook) {
  BookRow first = ensureBook(engine, "Caf\xC3\xA9 Stories");  // precomposed é
  struct Case {
    const char* name;
    std::string title;
    bool same;
  };
  std::vector<Case> cases = {
      {"other letter case", "CAF\xC3\x89 stories", true},
      {"decomposed accent", "Cafe\xCC\x81 Stories", true},
      {"full-width letters", "\xEF\xBC\xA3\xEF\xBD\x81\xEF\xBD\x86\xC3\xA9 Stories", true},
      {"surrounding spaces", "  Caf\xC3\xA9 Stories  ", true},
      {"more inner spaces", "Caf\xC3\xA9  Stories", false},
      {"no accent", "Cafe Stories", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    BookRow found = ensureBook(engine, item.title);
    if (item.same) {
      EXPECT_EQ(found, first);
    } else {
      EXPECT_NE(found.id, first.id);
    }
  }
  // The first book plus the two cases that must differ, the doubled inner space and the missing
  // accent.
  EXPECT_EQ(library.rows("native_books").size(), 3u);
}

TEST_F(BooksTest, TitleLengthIsCountedInCharacters) {
  const std::string accented = "\xC3\xA9";  // two bytes, one character
  std::string longest;
  for (int i = 0; i < 200; ++i) longest += accented;
  // 200 characters but 400 bytes, so a limit counted in bytes would refuse it.
  EXPECT_EQ(ensureBook(engine, longest).title, longest);

  auto before = library.collections();
  // One character too many, an empty title, and one that trimming leaves empty.
  for (const std::string& title : {longest + "e", std::string(), std::string(" \n\t ")}) {
    SCOPED_TRACE(title);
    try {
      ensureBook(engine, title);
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, "Enter a book title under 200 characters.");
    }
  }
  EXPECT_EQ(library.collections(), before);
}

TEST_F(BooksTest, RowsWithoutTextFieldsAreIgnored) {
  engine.command({{"insert", "native_books"},
                  {"documents", json::array({{{"_id", "a"}, {"title", 7}},
                                             {{"_id", "b"}, {"title", "Dune"}},
                                             {{"_id", "c"}}})}});
  EXPECT_EQ(bookRows(engine), (std::vector<BookRow>{{"b", "Dune"}}));
  engine.command({{"insert", "native_books"}, {"documents", json::array({{{"_id", "d"}, {"title", json::array({"7"})}}})}});
  BookRow seven = ensureBook(engine, "7");
  // Row a stores the number 7 and row d a list holding "7"; neither may pass for a book titled
  // with the text "7".
  EXPECT_NE(seven.id, "a");
  EXPECT_EQ(seven.title, "7");
}

TEST_F(BooksTest, OneBookWhateverTheCaseBlanksAndWidth) {
  BookRow first = ensureBook(engine, "  The Salt Road  ");
  EXPECT_EQ(first.title, "The Salt Road");
  const std::string fullWidth = "\uFF34\uFF48\uFF45 \uFF33\uFF41\uFF4C\uFF54 \uFF32\uFF4F\uFF41\uFF44";
  // The last title has a no-break space, which matches an ordinary one. Two spaces in a row still
  // make a different title, as checked below.
  for (const std::string& title : {std::string("THE SALT ROAD"), fullWidth, std::string("The\u00A0Salt Road")}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(ensureBook(engine, title), first);
  }
  EXPECT_EQ(library.rows("native_books").size(), 1u);
  EXPECT_NE(ensureBook(engine, "The Salt  Road").id, first.id);
  EXPECT_NE(ensureBook(engine, "The S\u00E1lt Road").id, first.id);
}

TEST_F(BooksTest, CreateBookReturnsTheListedBook) {
  Book made = createBook(engine, " Dune ");
  // The third value is the chapter count, which becomes 1 once a chapter carrying this bookId is
  // saved below.
  EXPECT_EQ(made, Book(made.id, "Dune", 0));

  // Asking again adds no row and brings the book's chapters and working folder along.
  json chapter = test::chapterDocument(test::chapterA, 1);
  chapter["bookId"] = made.id;
  save(engine, chapter, 0);
  recordBookRoot(engine, made.id, "/media/books");
  auto before = library.collections();
  // The stored spelling "Dune" comes back, not the one asked for.
  EXPECT_EQ(createBook(engine, "DUNE"), Book(made.id, "Dune", 1, "/media/books"));
  EXPECT_EQ(library.collections(), before);

  try {
    createBook(engine, std::string(201, 'x'));
    ADD_FAILURE() << "accepted";
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.message, "Enter a book title under 200 characters.");
  }
  EXPECT_EQ(library.collections(), before);
}

TEST_F(BooksTest, CreateBookNeedsTheWriterLease) {
  engine.close();
  EXPECT_THROW(createBook(engine, "Dune"), NativeFailure);
  // Reconnects so that the rows can be read again after the refused call.
  engine.connect();
  EXPECT_TRUE(library.rows("native_books").empty());
}

}  // namespace
}  // namespace vb

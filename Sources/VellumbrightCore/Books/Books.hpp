#pragma once
// Books: the rows of `native_books`, finding a book by its title or creating it, and the
// chapter and book lists of the library sidebar.
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class NativeEngine;

// One usable row of `native_books`: both `_id` and `title` are text.
struct BookRow {
  std::string id;
  std::string title;
  bool operator==(const BookRow&) const = default;
};

// Every usable book row, in the store's order.
std::vector<BookRow> bookRows(NativeEngine& engine);

// The book whose title matches `title` (see bookTitleKey), else a new book with the trimmed
// title. Fails with "Enter a book title under 200 characters." for a blank or overlong title.
BookRow ensureBook(NativeEngine& engine, const std::string& title);

// The studio's new-book action: renews the writer lease, then finds or creates the book and
// returns it as the library lists it, with its chapter count and working folder.
Book createBook(NativeEngine& engine, const std::string& title);

// Every chapter, from the heads alone, sorted by chapter name, each with its book's title when
// it belongs to a book.
std::vector<Chapter> chapters(NativeEngine& engine);

// Every book with its chapter count and working folder, sorted by title. Makes sure a book
// exists for the title of every chapter that has none.
std::vector<Book> books(NativeEngine& engine);

// Two titles name the same book when these keys are equal: compatibility-composed (NFKC),
// trimmed of white space and line breaks at both ends, lower-cased. Inner spaces and accents
// still tell titles apart.
std::string bookTitleKey(const std::string& title);

}  // namespace vb

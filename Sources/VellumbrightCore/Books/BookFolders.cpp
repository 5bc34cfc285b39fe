/*
 * Measures folders on disk and builds one book's folder report. Both size measures share one walk
 * and differ only in the test that decides which items count. The report joins the book row, the
 * configured root and the chapter list while holding the engine's lock, which the functions it
 * calls take again, so that lock must be re-entrant.
 */
#include "VellumbrightCore/Books/BookFolders.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

// Adds up st_blocks × 512 of the items below `folder` that `counts` accepts. Never descends
// through a link: items are examined with lstat, and only real folders are walked.
template <class Counts>
std::int64_t allocatedBelow(const std::filesystem::path& folder, Counts counts) {
  std::int64_t total = 0;
  // An explicit stack replaces recursion, so a deep folder tree does not use up the call stack.
  std::vector<std::filesystem::path> pending = {folder};
  while (!pending.empty()) {
    const std::filesystem::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator items(current, error);
    // A folder that cannot be opened is skipped and the walk goes on with the rest; a missing
    // start folder therefore gives 0.
    if (error) continue;
    for (const std::filesystem::directory_iterator end; items != end; items.increment(error)) {
      if (error) break;
      const std::filesystem::path item = items->path();
      struct stat status {};
      if (::lstat(item.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) pending.push_back(item);
      // Blocks are units of 512 bytes, so 8 blocks add 4096; a sparse file counts for less than
      // its length.
      if (counts(status)) total += static_cast<std::int64_t>(status.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace

std::int64_t folderSize(const std::filesystem::path& folder) {
  return allocatedBelow(folder, [](const struct stat& status) { return S_ISREG(status.st_mode); });
}

std::int64_t chapterFolderSize(const std::filesystem::path& folder) {
  return allocatedBelow(folder, [](const struct stat&) { return true; });
}

NativeBookFolders bookFolders(NativeEngine& engine, const std::string& bookID) {
  auto guard = engine.serialise();
  std::optional<BookRow> book;
  for (BookRow& row : bookRows(engine)) {
    if (row.id == bookID) {
      book = std::move(row);
      break;
    }
  }
  if (!book) throw NativeFailure("Book not found.");

  NativeBookFolders result;
  result.bookID = bookID;
  result.title = book->title;
  const auto& roots = engine.state<WorkingFolders>().bookRoots;
  if (auto root = roots.find(bookID); root != roots.end()) result.root = root->second;
  result.libraryRoot = engine.root();
  for (const Chapter& chapter : chapters(engine)) {
    // The id may come from a title match made in chapters(), so a chapter without a stored book id
    // can belong here too.
    if (!chapter.bookId || *chapter.bookId != bookID) continue;
    NativeChapterFolder entry;
    entry.id = chapter.id;
    entry.name = chapter.chapter;
    entry.folder = chapterFolder(engine, chapter.id);
    entry.bytes = folderSize(entry.folder);
    result.chapters.push_back(std::move(entry));
  }
  return result;
}

}  // namespace vb

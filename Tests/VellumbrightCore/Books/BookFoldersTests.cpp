/*
 * Checks the listing of a book's chapter folders and the two ways of measuring a folder. The
 * listing test saves chapters in two books, records one folder outside its default place, and
 * expects names in natural order with the right path and size for each. Expected sizes come from
 * the file system's own count of allocated blocks, because space occupied differs from file
 * length.
 */
#include "VellumbrightCore/Books/BookFolders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

// st_blocks counts units of 512 bytes whatever the block size of the file system. With blocks of
// 4,096 bytes, a file of 10,000 bytes typically takes three, so 24 units or 12,288 bytes. lstat
// measures a link itself and not its target.
std::int64_t allocated(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat failed");
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

class BookFoldersTest : public ::testing::Test {
 protected:
  test::ChapterLibrary library;
  // Has to stay below library: members are initialized in the order of their declaration, and this
  // reference is taken from it.
  NativeEngine& engine = *library.engine;
};

TEST_F(BookFoldersTest, UnknownBook) {
  ensureBook(engine, "Dune");
  try {
    bookFolders(engine, "x");
    // Reached only if nothing was thrown; without it the test would pass when an unknown book is
    // accepted.
    ADD_FAILURE() << "found";
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.message, "Book not found.");
  }
}

TEST_F(BookFoldersTest, ListsTheBooksChapterFoldersWithTheirSizes) {
  BookRow dune = ensureBook(engine, "Dune");
  BookRow other = ensureBook(engine, "Other");
  const auto chapter = [&](const char* id, const char* name, const std::string& book) {
    nlohmann::json document = test::chapterDocument(id, 0, name);
    document["bookId"] = book;
    // Every chapter gets this title, the one in the other book too, so the listing can tell them
    // apart by bookId alone.
    document["title"] = "Dune";
    save(engine, document, 0);
  };
  const std::string movedID = "11111111-2222-4333-8444-555555555555";
  chapter(test::chapterA, "Chapter 10", dune.id);
  chapter(test::chapterB, "Chapter 2", dune.id);
  chapter(movedID.c_str(), "Elsewhere", dune.id);
  chapter("99999999-2222-4333-8444-555555555555", "Not this book", other.id);

  test::writeFile(library.dir.path() / test::chapterB / "media" / "source.wav", std::string(10'000, 'a'));
  const std::filesystem::path moved = library.dir.path() / "drive" / ("chapter-" + movedID);
  test::writeFile(moved / "media" / "one.png", std::string(5'000, 'b'));
  // Recording the place is what makes the listing look there; the folder's name and position alone
  // do not.
  recordChapterLocation(engine, movedID, moved);
  recordBookRoot(engine, dune.id, (library.dir.path() / "drive").string());

  const NativeBookFolders folders = bookFolders(engine, dune.id);
  EXPECT_EQ(folders.bookID, dune.id);
  EXPECT_EQ(folders.title, "Dune");
  EXPECT_EQ(folders.root, (library.dir.path() / "drive").string());
  EXPECT_EQ(folders.libraryRoot, library.dir.path());
  // "Chapter 2" comes before "Chapter 10" because the numbers are compared as numbers. A chapter
  // without a folder is still listed, with its default path and size 0.
  const std::vector<NativeChapterFolder> expected = {
      {test::chapterB, "Chapter 2", library.dir.path() / test::chapterB,
       allocated(library.dir.path() / test::chapterB / "media" / "source.wav")},
      {test::chapterA, "Chapter 10", library.dir.path() / test::chapterA, 0},  // no folder yet
      {movedID, "Elsewhere", moved, allocated(moved / "media" / "one.png")},
  };
  EXPECT_EQ(folders.chapters, expected);

  const NativeBookFolders empty = bookFolders(engine, ensureBook(engine, "Empty").id);
  EXPECT_TRUE(empty.chapters.empty());
  EXPECT_EQ(empty.title, "Empty");
  EXPECT_FALSE(empty.root);
}

TEST(FolderSize, CountsAllocatedSpaceOfRegularFilesOnly) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "chapter";
  test::writeFile(folder / "media" / "take.wav", std::string(10'000, 'x'));
  test::writeFile(dir.path() / "large.bin", std::string(3'000'000, 'y'));
  // The target is 3,000,000 bytes long, so following this link would show clearly in the sum.
  std::filesystem::create_symlink(dir.path() / "large.bin", folder / "media" / "link.bin");
  std::filesystem::create_directory_symlink(dir.path(), folder / "loop");  // never followed
  std::filesystem::create_directories(folder / "empty");
  test::writeFile(folder / ".hidden", std::string(100, 'z'));

  const std::int64_t files = allocated(folder / "media" / "take.wav") + allocated(folder / ".hidden");
  EXPECT_GT(files, 0);
  // The hidden file counts, while links and the folders themselves add nothing.
  EXPECT_EQ(folderSize(folder), files);
  // The chapter measure has no regular-file test: folders and links add what they occupy.
  EXPECT_EQ(chapterFolderSize(folder), files + allocated(folder / "media") + allocated(folder / "empty") +
                                           allocated(folder / "media" / "link.bin") + allocated(folder / "loop"));

  // A sparse file counts what is allocated, not its length.
  const std::filesystem::path sparse = dir.path() / "sparse" / "hole.wav";
  test::writeFile(sparse, "RIFF");
  // Stretches the file to 50,000,000 bytes without writing to the new part, so far less than that
  // is allocated.
  std::filesystem::resize_file(sparse, 50'000'000);
  EXPECT_LT(folderSize(sparse.parent_path()), 1'000'000);

  // A missing folder measures 0 instead of failing, so chapters without files need no special
  // case.
  EXPECT_EQ(folderSize(dir.path() / "missing"), 0);
  EXPECT_EQ(chapterFolderSize(dir.path() / "missing"), 0);
  EXPECT_EQ(folderSize(dir.path() / "large.bin"), 0);  // not a folder
}

}  // namespace
}  // namespace vb

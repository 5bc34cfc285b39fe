/*
 * Checks how folder records become the two in-memory maps of WorkingFolders: chapter ids to folder
 * paths, and book ids to root folders. Records go in through an engine command, and the maps are
 * filled when a library is opened or when loadWorkingFolders is called. The fixture gives the
 * engines of one test the same temporary directory, so what one writes and closes the next can
 * read.
 */
#include "VellumbrightCore/Books/WorkingFolders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

using vb::Document;

namespace {

class WorkingFoldersTest : public ::testing::Test {
 protected:
  vb::NativeEngineOptions options() {
    // A fixed time and counted ids; the second lambda keeps a pointer to the fixture, so an engine
    // must not outlive it.
    return {[] { return 1'800'000'000.0; }, [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++uuids); }};
  }
  vb::test::TempDir dir;
  int uuids = 0;
};

TEST_F(WorkingFoldersTest, ConnectLoadsTheFolderRecordsAndSkipsMalformedOnes) {
  {
    vb::NativeEngine first("vellumbright_desktop", dir.path(), options());
    first.connect();
    // A chapter needs a string path and a book needs a root: c2, c3, b2 and b3 fail that, and
    // notes has neither prefix.
    first.command({{"insert", "native_folders"},
                   {"documents",
                    {{{"_id", "chapter:c1"}, {"path", "/media/books/book-b1/chapter-c1"}},
                     {{"_id", "book:b1"}, {"root", "/media/books"}},
                     {{"_id", "chapter:c2"}, {"path", 5}},
                     {{"_id", "chapter:c3"}, {"root", "/elsewhere"}},
                     {{"_id", "book:b2"}},
                     {{"_id", "book:b3"}, {"path", "/x"}},
                     {{"_id", "notes"}, {"path", "/y"}, {"root", "/z"}},
                     {{"_id", "chapter:"}, {"path", "/empty-id"}}}}});
    // Inserting records does not touch the maps; they wait for the next load.
    EXPECT_TRUE(first.state<vb::WorkingFolders>().chapterLocations.empty());
    first.close();
  }
  for (const bool stage : {false, true}) {
    SCOPED_TRACE(stage ? "connectReadOnly" : "connect");
    vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
    if (stage) library.connectReadOnly(false);
    else library.connect();
    const auto& folders = library.state<vb::WorkingFolders>();
    // The record with nothing after its prefix is kept, under an empty id.
    EXPECT_EQ(folders.chapterLocations,
              (std::map<std::string, std::filesystem::path>{{"c1", "/media/books/book-b1/chapter-c1"}, {"", "/empty-id"}}));
    EXPECT_EQ(folders.bookRoots, (std::map<std::string, std::string>{{"b1", "/media/books"}}));
    library.close();
  }
}

TEST_F(WorkingFoldersTest, ReloadStartsFromEmptyMaps) {
  vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
  library.connect();
  auto& folders = library.state<vb::WorkingFolders>();
  folders.chapterLocations["gone"] = "/old";
  folders.bookRoots["gone"] = "/old";
  library.command({{"insert", "native_folders"}, {"documents", {{{"_id", "book:b1"}, {"root", "/r"}}}}});
  vb::loadWorkingFolders(library);
  EXPECT_TRUE(folders.chapterLocations.empty());
  EXPECT_EQ(folders.bookRoots, (std::map<std::string, std::string>{{"b1", "/r"}}));
  library.close();
}

TEST_F(WorkingFoldersTest, AFailedReadLeavesTheMapsEmpty) {
  vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
  auto& folders = library.state<vb::WorkingFolders>();
  folders.bookRoots["b1"] = "/r";
  EXPECT_THROW(vb::loadWorkingFolders(library), vb::NativeFailure);  // no library open
  // The maps are emptied before the read, so a load that throws does not leave old entries behind.
  EXPECT_TRUE(folders.bookRoots.empty());
}

}  // namespace

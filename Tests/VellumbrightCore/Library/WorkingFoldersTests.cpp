/*
 * Checks how the maps of chapter folders and book roots in the engine's state stay in step with
 * the records of the native_folders collection. Connecting fills the maps from the records, and
 * the record functions write the collection and the maps together. Tests therefore read both
 * sides: the map through the engine's state and the documents through find. Most run on a real
 * library in a temporary directory, and some close it and open it again to show what was really
 * stored.
 */
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

using vb::Document;

namespace {

class WorkingFoldersTest : public ::testing::Test {
 protected:
  // Gives a fixed clock and predictable ids. The counter lives in the fixture, so a second engine
  // in the same test goes on counting instead of repeating ids. The text ends in eleven zeros plus
  // the counter, so an id keeps its usual length up to 9. The lambda holds the fixture's pointer,
  // so an engine must not outlive the test.
  vb::NativeEngineOptions options() {
    return {[] { return 1'800'000'000.0; }, [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++uuids); }};
  }
  vb::test::TempDir dir;
  int uuids = 0;
};

TEST_F(WorkingFoldersTest, ConnectLoadsTheFolderRecordsAndSkipsMalformedOnes) {
  {
    vb::NativeEngine first("vellumbright_desktop", dir.path(), options());
    first.connect();
    // Three of these records load: c1, b1 and the bare "chapter:", whose id is the empty string.
    // The others are dropped for a path that is a number, a field belonging to the other kind, no
    // field at all, or an _id without a known prefix.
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
    // A plain insert goes past the record functions, so the maps stay empty until the next connect
    // reads the collection.
    EXPECT_TRUE(first.state<vb::WorkingFolders>().chapterLocations.empty());
    first.close();
  }
  // Both ways of opening the library have to load the same maps.
  for (const bool stage : {false, true}) {
    SCOPED_TRACE(stage ? "connectReadOnly" : "connect");
    vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
    if (stage) library.connectReadOnly(false);
    else library.connect();
    const auto& folders = library.state<vb::WorkingFolders>();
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
  // These two entries exist in memory alone, with no record behind them, so a reload that merged
  // into the old maps would keep them.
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
  // The old root is gone although the read threw: a failed load leaves nothing stale behind and
  // does not put the former entries back.
  EXPECT_TRUE(folders.bookRoots.empty());
}

TEST_F(WorkingFoldersTest, ChapterRecordsExistOnlyAwayFromTheDefaultPlace) {
  const std::string id = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
  const std::string record = "chapter:" + id;
  // Reads the collection and not the map, so the expectations below prove what was written.
  auto stored = [&](vb::NativeEngine& library) { return library.find("native_folders", {{"_id", record}}); };
  {
    vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
    library.connect();
    auto& folders = library.state<vb::WorkingFolders>();
    // At the default place with no record: nothing to delete, nothing fails.
    vb::recordChapterLocation(library, id, dir.path() / id);
    EXPECT_TRUE(stored(library).empty());

    // The detour through ".." and the closing slash are deliberate. Paths are standardised to
    // compare them with the default place, but the record and the map keep the spelling they were
    // given.
    const std::filesystem::path away = dir.path() / "drive" / ".." / "drive" / ("chapter-" + id + "/");
    vb::recordChapterLocation(library, id, away);
    EXPECT_EQ(stored(library), (std::vector<Document>{{{"_id", record}, {"path", away.string()}}}));
    EXPECT_EQ(folders.chapterLocations.at(id), away);
    EXPECT_EQ(vb::chapterFolder(library, id), away);

    const std::filesystem::path moved = "/elsewhere/c1";
    vb::recordChapterLocation(library, id, moved);
    // One document comes back, so a second move replaces the chapter's record instead of adding
    // another.
    EXPECT_EQ(stored(library), (std::vector<Document>{{{"_id", record}, {"path", "/elsewhere/c1"}}}));

    vb::recordBookRoot(library, "b1", "/media/books");
    vb::recordBookRoot(library, "b2", "/media/other");
    vb::recordBookRoot(library, "b2", std::nullopt);
    vb::recordBookRoot(library, "b3", std::nullopt);  // a book without a root stays without one
    EXPECT_EQ(library.find("native_folders", {{"_id", "book:b1"}}),
              (std::vector<Document>{{{"_id", "book:b1"}, {"root", "/media/books"}}}));
    EXPECT_EQ(folders.bookRoots, (std::map<std::string, std::string>{{"b1", "/media/books"}}));
    // With a root, a new chapter goes to root/book-<book>/chapter-<chapter>. Book b2 lost its root
    // above, so its chapter falls back to the library directory under the bare chapter id.
    EXPECT_EQ(vb::newChapterFolder(library, "b1", "c9"), std::filesystem::path("/media/books/book-b1/chapter-c9"));
    EXPECT_EQ(vb::newChapterFolder(library, "b2", "c9"), dir.path() / "c9");
    library.close();
  }
  {
    // Both maps come back after a reconnect.
    vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
    library.connect();
    auto& folders = library.state<vb::WorkingFolders>();
    EXPECT_EQ(folders.chapterLocations, (std::map<std::string, std::filesystem::path>{{id, "/elsewhere/c1"}}));
    EXPECT_EQ(folders.bookRoots, (std::map<std::string, std::string>{{"b1", "/media/books"}}));

    // Every spelling of the default place removes the record.
    for (const std::filesystem::path& place : {dir.path() / id / "." / "", dir.path() / id / "",
                                               dir.path() / "x" / ".." / id}) {
      SCOPED_TRACE(place.string());
      // Puts the record back in every round; otherwise the later spellings would have nothing left
      // to remove.
      vb::recordChapterLocation(library, id, "/elsewhere/c1");
      vb::recordChapterLocation(library, id, place);
      EXPECT_TRUE(stored(library).empty());
      EXPECT_FALSE(folders.chapterLocations.contains(id));
      EXPECT_EQ(vb::chapterFolder(library, id), dir.path() / id);
    }
    library.close();
  }
}

TEST_F(WorkingFoldersTest, AFailedRecordLeavesTheMapsAsTheyWere) {
  vb::NativeEngine library("vellumbright_desktop", dir.path(), options());
  library.connect();
  vb::recordChapterLocation(library, "c1", "/elsewhere/c1");
  vb::recordBookRoot(library, "b1", "/media/books");
  library.close();
  auto& folders = library.state<vb::WorkingFolders>();
  // Filled by hand after the close, so the expectations below don't depend on what closing does to
  // the maps.
  folders.chapterLocations = {{"c1", "/elsewhere/c1"}};
  folders.bookRoots = {{"b1", "/media/books"}};
  // The four calls cover a removal and an addition for each map. The database write has to succeed
  // before the map changes, or memory would claim a folder that was not recorded.
  EXPECT_THROW(vb::recordChapterLocation(library, "c1", dir.path() / "c1"), vb::NativeFailure);
  EXPECT_THROW(vb::recordChapterLocation(library, "c2", "/x"), vb::NativeFailure);
  EXPECT_THROW(vb::recordBookRoot(library, "b1", std::nullopt), vb::NativeFailure);
  EXPECT_THROW(vb::recordBookRoot(library, "b2", "/y"), vb::NativeFailure);
  EXPECT_EQ(folders.chapterLocations, (std::map<std::string, std::filesystem::path>{{"c1", "/elsewhere/c1"}}));
  EXPECT_EQ(folders.bookRoots, (std::map<std::string, std::string>{{"b1", "/media/books"}}));
}

TEST(StandardisedPath, SpellingsOfOneFolderCompareEqual) {
  EXPECT_EQ(vb::standardisedPath("/a/b/"), std::filesystem::path("/a/b"));
  // "." drops out, "c/.." cancels itself and the doubled slash at the end goes, which leaves /a/b.
  // The root keeps its slash and an empty path stays empty.
  EXPECT_EQ(vb::standardisedPath("/a/./c/../b//"), std::filesystem::path("/a/b"));
  EXPECT_EQ(vb::standardisedPath("/"), std::filesystem::path("/"));
  EXPECT_EQ(vb::standardisedPath(""), std::filesystem::path());
}

}  // namespace

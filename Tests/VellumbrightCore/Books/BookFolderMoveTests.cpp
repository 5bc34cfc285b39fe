/*
 * Checks how a book's chapter folders are moved or copied under a new root and back into the
 * library folder, from the space arithmetic through planning and migration down to moving a single
 * path. Most migration tests follow one pattern: build a temporary library, take a picture of its
 * files and store rows, run the migration, and compare. The progress callback doubles as a hook,
 * since it runs just before a folder is transferred and lets a test interfere in the middle of a
 * move. Tests that need two file systems pair the temporary folder with one on /dev/shm and skip
 * themselves when both lie on the same device.
 */
#include "VellumbrightCore/Books/BookFolderMove.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/BookFolders.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string chapterC = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string chapterD = "6b5c4d3e-2f10-4b8c-9d7e-5f4a3b2c1d0e";
const std::string chapterE = "7c6d5e4f-3a21-4c9d-8e6f-4a3b2c1d0e9f";

// A folder on /dev/shm, a file system of its own on Linux; removed at the end.
class ShmDir {
 public:
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and not
  // a pointer to a literal. If it fails, path_ stays empty, and the tests take that as their sign
  // to skip.
  ShmDir() {
    char pattern[] = "/dev/shm/vb-test-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~ShmDir() {
    // With an error_code, remove_all reports file system errors instead of throwing them; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A path that cannot be examined gives false, the same answer as two different devices. Callers
// therefore rule out an empty ShmDir path before they ask.
bool sameDevice(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// Every file and folder below `root` with the bytes of each file, the store's own folder left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> items;
  if (!fs::exists(root)) return items;
  // The iterator is kept by name because disable_recursion_pending has to be called on it; a
  // range-based loop would give access to the entries only.
  for (auto item = fs::recursive_directory_iterator(root); item != fs::recursive_directory_iterator(); ++item) {
    const std::string relative = item->path().lexically_relative(root).string();
    // The comparison is with the whole path relative to root, so just a top-level "Library" is
    // left out; "Books/Library" would still be listed.
    if (relative == "Library") {
      item.disable_recursion_pending();
      continue;
    }
    // Folders get an entry too, so a comparison of two trees also notices an empty folder that was
    // left behind or went missing.
    items[relative] = item->is_regular_file() ? test::readFile(item->path()) : "<folder>";
  }
  return items;
}

// Turns the outcome of a call into one string, so a test can compare success, message and kind of
// exception in a single check. The handler for filesystem_error has to come before the one for
// std::exception, its base class. It uses the text of the error code alone, since what() may also
// contain paths that differ from run to run.
template <class Call>
std::string failure(Call call) {
  try {
    call();
  } catch (const NativeFailure& error) {
    return error.message;
  } catch (const fs::filesystem_error& error) {
    return "filesystem: " + error.code().message();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "(no failure)";
}

// A library with one book, "Dune", and helpers to give it chapters and render jobs.
struct BookLibrary {
  // Tests build their roots from libraryRoot and compare them as text with the recorded paths, so
  // links in the temporary path are resolved here first.
  BookLibrary() {
    book = ensureBook(engine(), "Dune");
    libraryRoot = fs::canonical(library.dir.path());
  }

  NativeEngine& engine() { return *library.engine; }

  // A chapter of the book with one media file at its default place.
  void chapter(const std::string& id, const std::string& name, bool withFolder = true) {
    json document = test::chapterDocument(id, 0, name);
    document["bookId"] = book.id;
    save(engine(), document, 0);
    // Without this file the chapter exists in the store alone, and the test decides where its
    // folder lies or that there is none.
    if (withFolder) library.media(id, "source.wav", "recording of " + name);
  }

  // Spells out the expected layout independently of the code under test: root R, book b1 and
  // chapter c1 give R/book-b1/chapter-c1. Inside the library folder a chapter's folder is named by
  // the bare id instead.
  fs::path underRoot(const fs::path& root, const std::string& id) const {
    return root / ("book-" + book.id) / ("chapter-" + id);
  }

  // Goes straight to the store with a raw insert, so a test can also create jobs that lack a field
  // such as status.
  void insertJob(const json& job) {
    engine().command({{"insert", "native_render_jobs"}, {"documents", json::array({job})}});
  }

  // Sorting by the dumped text gives the rows a fixed order whatever the store returns. The keys
  // of a json object are sorted, so each text begins with _id, and "book:" rows come before
  // "chapter:" rows.
  std::vector<json> folderRecords() {
    auto rows = library.rows("native_folders");
    std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return rows;
  }

  test::ChapterLibrary library;
  BookRow book;
  fs::path libraryRoot;
  std::vector<std::string> reports;
  // The callback captures this, so a copied BookLibrary would go on filling the reports of the
  // object it was copied from. Use it in place, as the fixture and the table tests do.
  std::function<void(const std::string&)> progress = [this](const std::string& text) { reports.push_back(text); };
};

// Inheriting from BookLibrary lets TEST_F bodies use its helpers as their own. The table tests
// create a BookLibrary inside the loop instead, because they need a fresh one for each case.
class BookFolderMoveTest : public ::testing::Test, public BookLibrary {};

TEST(FolderPlanMargin, RequiredBytesAddTheLargerOfTwoHundredMebibytesAndAFiftieth) {
  struct Case {
    std::int64_t copied;
    std::int64_t required;
  };
  // The margin is the larger of 209,715,200 bytes and copied / 50, and copying nothing needs
  // nothing. One byte needs 1 + 209,715,200 = 209,715,201; for 20,000,000,000 bytes the fiftieth
  // is 400,000,000, which gives 20,400,000,000. At 10,485,760,000 both margins are 209,715,200,
  // and 50 bytes more raise the fiftieth by one.
  const std::vector<Case> cases = {
      {0, 0},
      {1, 209'715'201},
      {1'073'741'824, 1'283'457'024},
      {20'000'000'000, 20'400'000'000},
      {10'485'760'000, 10'695'475'200},  // the two margins are equal
      {10'485'760'050, 10'695'475'251},  // from here on the fiftieth is larger
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.copied);
    EXPECT_EQ(requiredBytes(item.copied), item.required);
    NativeFolderPlan plan;
    plan.requiredBytes = item.required;
    // An exact fit is enough, and one byte less is not.
    plan.availableBytes = item.required;
    EXPECT_TRUE(plan.enoughSpace());
    plan.availableBytes = item.required - 1;
    EXPECT_FALSE(plan.enoughSpace());
    // Free space that could not be found out must not block a move, so an empty optional counts as
    // enough.
    plan.availableBytes.reset();
    EXPECT_TRUE(plan.enoughSpace());
  }
}

TEST(FolderTransfer, RawValuesRoundTrip) {
  EXPECT_EQ(allFolderTransfers(), (std::vector<NativeFolderTransfer>{NativeFolderTransfer::move, NativeFolderTransfer::copy}));
  for (NativeFolderTransfer transfer : allFolderTransfers()) EXPECT_EQ(folderTransfer(rawValue(transfer)), transfer);
  // Parsing is exact: another letter case or an empty text yields no value rather than a default
  // transfer.
  EXPECT_FALSE(folderTransfer("Move").has_value());
  EXPECT_FALSE(folderTransfer("").has_value());
}

TEST(Volume, ReportsTheDeviceTheMountNameAndTheFreeSpaceOfTheFirstExistingFolder) {
  test::TempDir dir;
  const NativeVolume here = volume(dir.path());
  // This has to be an ASSERT, because the next line dereferences available.
  ASSERT_TRUE(here.id && here.available);
  EXPECT_GT(*here.available, 0);
  // The first path lacks three levels and the second goes through a folder "a" that does not
  // exist. Both have to end up at the temporary folder, so that a destination can be measured
  // before it is created.
  for (const fs::path& path : {dir.path() / "not" / "yet" / "there", dir.path() / "a" / ".." / "b"}) {
    const NativeVolume same = volume(path);
    EXPECT_EQ(same.id, here.id);
    EXPECT_EQ(same.name, here.name);
    // Just the presence of a value is checked, as other programs may change the free space between
    // two calls.
    EXPECT_TRUE(same.available.has_value());
  }
  // The root of the file system has no last path component that could serve as a mount name.
  EXPECT_FALSE(volume("/").name.has_value());

  ShmDir shm;
  if (shm.path().empty() || sameDevice(dir.path(), shm.path())) GTEST_SKIP() << "no separate /dev/shm";
  // The folder "missing" does not exist, so the answer comes from its parent on /dev/shm, whose
  // mount name is "shm".
  const NativeVolume other = volume(shm.path() / "missing");
  EXPECT_NE(other.id, here.id);
  EXPECT_EQ(other.name, "shm");
}

TEST_F(BookFolderMoveTest, MovesWithinOneVolumeByRenameAndBack) {
  chapter(test::chapterA, "Ch1");
  chapter(test::chapterB, "Ch2");
  const fs::path root = libraryRoot / "Books";

  // The plan is made separately first, so that the moves the migration returns can be compared
  // with it further down.
  const NativeFolderPlan plan = planBookFolder(engine(), book.id, root, NativeFolderTransfer::move);
  ASSERT_EQ(plan.moves.size(), 2u);
  // A rename writes no file contents, so the space needed is zero although totalBytes still gives
  // the size of what moves.
  EXPECT_EQ(plan.requiredBytes, 0);
  EXPECT_GT(plan.totalBytes(), 0);

  const NativeFolderResult result = migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::move, progress);
  EXPECT_EQ(reports, (std::vector<std::string>{"Moving Ch1 (1 of 2)\u2026", "Moving Ch2 (2 of 2)\u2026"}));
  ASSERT_EQ(result.moves.size(), 2u);
  for (const NativeFolderMove& move : result.moves) EXPECT_TRUE(move.rename) << move.name;
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.moves, plan.moves);
  // Each file has to be readable at its new place, and the old folder, named by the chapter id,
  // has to be gone.
  for (const auto& [id, name] : {std::pair{std::string(test::chapterA), "Ch1"}, std::pair{std::string(test::chapterB), "Ch2"}}) {
    EXPECT_EQ(test::readFile(underRoot(root, id) / "media" / "source.wav"), std::string("recording of ") + name);
    EXPECT_FALSE(fs::exists(libraryRoot / id));
  }
  // One row holds the book's root and one row per chapter holds its full path, so a chapter is
  // found without working out the layout again.
  EXPECT_EQ(folderRecords(),
            (std::vector<json>{{{"_id", "book:" + book.id}, {"root", root.string()}},
                               {{"_id", std::string("chapter:") + test::chapterA}, {"path", underRoot(root, test::chapterA).string()}},
                               {{"_id", std::string("chapter:") + test::chapterB}, {"path", underRoot(root, test::chapterB).string()}}}));
  EXPECT_TRUE(movingChapters(engine()).empty());

  // A fresh engine finds the media where they went.
  library.engine->close();
  // The old engine still has the locations in its state. A new one has to read them from the
  // store, which shows that the written rows are enough.
  library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path());
  library.engine->connect();
  EXPECT_EQ(mediaURL(engine(), test::chapterA, "source.wav"), underRoot(root, test::chapterA) / "media" / "source.wav");
  EXPECT_EQ(mediaURL(engine(), test::chapterB, "source.wav"), underRoot(root, test::chapterB) / "media" / "source.wav");

  // The root the book already has: nothing moves, the root is recorded again.
  reports.clear();
  const NativeFolderResult again = migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::move, progress);
  EXPECT_TRUE(again.moves.empty());
  EXPECT_TRUE(reports.empty());
  // Recording the same root again replaces the row: still one for the book and two for the
  // chapters.
  EXPECT_EQ(folderRecords().size(), 3u);

  // No root stands for the library folder itself. The way back deletes the rows instead of
  // recording the default places, and the maps in the engine's state have to be emptied along with
  // them.
  const NativeFolderResult back = migrateBookFolder(engine(), book.id, std::nullopt, NativeFolderTransfer::move, progress);
  EXPECT_TRUE(back.warnings.empty());
  EXPECT_EQ(back.moves.size(), 2u);
  EXPECT_EQ(test::readFile(libraryRoot / test::chapterA / "media" / "source.wav"), "recording of Ch1");
  EXPECT_EQ(test::readFile(libraryRoot / test::chapterB / "media" / "source.wav"), "recording of Ch2");
  EXPECT_TRUE(folderRecords().empty());
  EXPECT_TRUE(engine().state<WorkingFolders>().chapterLocations.empty());
  EXPECT_TRUE(engine().state<WorkingFolders>().bookRoots.empty());
  // Only the chapter folders went; their emptied book folder stays.
  EXPECT_TRUE(fs::is_directory(root / ("book-" + book.id)));
}

TEST_F(BookFolderMoveTest, CopyNeverRenamesAndAskForSpace) {
  chapter(test::chapterA, "Ch1");
  chapter(test::chapterB, "Ch2");
  const NativeFolderPlan plan = planBookFolder(engine(), book.id, libraryRoot / "Books", NativeFolderTransfer::copy);
  ASSERT_EQ(plan.moves.size(), 2u);
  // Source and destination share a volume here, so a rename would be possible; asking for a copy
  // rules it out, and the full space with its margin is required.
  for (const NativeFolderMove& move : plan.moves) EXPECT_FALSE(move.rename);
  EXPECT_EQ(plan.requiredBytes, requiredBytes(plan.totalBytes()));
  // "Books" does not exist yet, so its volume has to be found through the library folder above it.
  EXPECT_EQ(plan.volumeName, volume(libraryRoot).name);
  EXPECT_TRUE(plan.availableBytes.has_value());
  EXPECT_FALSE(fs::exists(libraryRoot / "Books"));  // planning creates nothing

  // A relative root would depend on the current folder of the process, so it is refused during
  // planning already.
  EXPECT_EQ(failure([&] { planBookFolder(engine(), book.id, fs::path("Books/relative"), NativeFolderTransfer::copy); }),
            "Choose a folder on this computer or an attached drive.");
  EXPECT_EQ(failure([&] { planBookFolder(engine(), "no-such-book", std::nullopt, NativeFolderTransfer::copy); }),
            "Book not found.");
}

TEST_F(BookFolderMoveTest, AcrossVolumesCopiesAndVerifies) {
  ShmDir shm;
  if (shm.path().empty() || sameDevice(libraryRoot, shm.path())) GTEST_SKIP() << "no separate /dev/shm";
  const fs::path root = fs::canonical(shm.path()) / "Books";
  chapter(test::chapterA, "Ch1");
  // A second, larger file makes the comparison cover more than one file in the chapter's folder.
  library.media(test::chapterA, "clip.mp4", std::string(200'000, 'v'));
  const std::map<std::string, std::string> original = tree(libraryRoot / test::chapterA);

  // Copy: the old folder stays as a backup.
  NativeFolderResult copied = migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::copy, progress);
  EXPECT_EQ(reports, (std::vector<std::string>{"Copying and verifying Ch1 (1 of 1)\u2026"}));
  EXPECT_TRUE(copied.warnings.empty());
  ASSERT_EQ(copied.moves.size(), 1u);
  EXPECT_FALSE(copied.moves[0].rename);
  EXPECT_EQ(tree(libraryRoot / test::chapterA), original);
  EXPECT_EQ(tree(underRoot(root, test::chapterA)), original);
  // Both places now hold the same files, so this shows that the chapter is read from the new
  // folder and no longer from the backup.
  EXPECT_EQ(chapterFolder(engine(), test::chapterA), underRoot(root, test::chapterA));

  // Back by move: another volume again, so a verified copy, and the old folder goes once the
  // records are written. The library folder still holds the backup, so that must go first.
  fs::remove_all(libraryRoot / test::chapterA);
  reports.clear();
  NativeFolderResult moved = migrateBookFolder(engine(), book.id, std::nullopt, NativeFolderTransfer::move, progress);
  EXPECT_EQ(reports, (std::vector<std::string>{"Copying and verifying Ch1 (1 of 1)\u2026"}));
  ASSERT_EQ(moved.moves.size(), 1u);
  // The request was a move, but a rename cannot cross file systems, so it is carried out as a copy
  // whose source is deleted afterwards.
  EXPECT_FALSE(moved.moves[0].rename);
  EXPECT_TRUE(moved.warnings.empty());
  EXPECT_EQ(tree(libraryRoot / test::chapterA), original);
  EXPECT_FALSE(fs::exists(underRoot(root, test::chapterA)));
  EXPECT_TRUE(folderRecords().empty());
}

// One row of the table below. setUp may seed the library, redirect root or replace options; it
// runs before the pictures of files and rows are taken, so whatever it adds belongs to the state
// that must survive.
struct Refusal {
  std::string label;
  std::function<void(BookLibrary&, fs::path& root, NativeFolderMoveOptions&)> setUp;
  std::string message;  // empty: the move goes ahead
};

TEST(BookFolderMove, RefusesBeforeTouchingAnything) {
  const std::string rest =
      "), possibly an earlier copy kept by Copy. Nothing was changed. Remove or rename that folder in the file "
      "manager, or choose a different root folder.";
  const std::string busy = "Ch1 has active keyframe or video work. Let it finish before moving its files.";
  const std::vector<Refusal> cases = {
      {"destination holding a hidden file",
       [](BookLibrary& t, fs::path& root, NativeFolderMoveOptions&) {
         // One empty hidden file is enough to make the destination count as occupied. A check of
         // sizes or of visible names alone would miss it.
         test::writeFile(t.underRoot(root, test::chapterA) / ".keep", "");
       },
       "Ch1: the destination already contains files (<destination>" + rest},
      {"job in error", [](BookLibrary& t, fs::path&, NativeFolderMoveOptions&) {
         // A job in error, one without a status and a halted one all block the move; an unclear
         // state counts as active. Compare the statuses near the end of the table that let it go
         // ahead.
         t.insertJob({{"_id", "j1"}, {"chapter", test::chapterA}, {"status", "error"}});
       }, busy},
      {"job without status", [](BookLibrary& t, fs::path&, NativeFolderMoveOptions&) {
         t.insertJob({{"_id", "j1"}, {"chapter", test::chapterA}});
       }, busy},
      {"job halted", [](BookLibrary& t, fs::path&, NativeFolderMoveOptions&) {
         t.insertJob({{"_id", "j1"}, {"chapter", test::chapterA}, {"status", "halted"}, {"haltedAt", 1}});
       }, busy},
      {"root inside a chapter folder", [](BookLibrary& t, fs::path& root, NativeFolderMoveOptions&) {
         // With this root, chapter B's folder would have to move to a place inside itself.
         root = t.libraryRoot / test::chapterB / "media";
       }, "The destination cannot overlap an existing chapter folder."},
      {"too little space", [](BookLibrary&, fs::path&, NativeFolderMoveOptions& options) {
         // Volumes without an id cannot be matched, so even a move is planned as copies and needs
         // space. The few media bytes plus 209,715,200 are shown as 209.7 MB and the 1,000
         // available bytes as 1 kB, both in decimal units.
         options.volume = [](const fs::path&) { return NativeVolume{std::nullopt, std::nullopt, 1'000}; };
       }, "Not enough space on the destination: 209.7 MB needed, 1 kB available. Nothing was changed."},
      {"too little space on a named volume", [](BookLibrary&, fs::path&, NativeFolderMoveOptions& options) {
         // Same numbers as before, but a known volume name takes the place of "the destination" in
         // the message.
         options.volume = [](const fs::path&) { return NativeVolume{std::nullopt, "Backup", 1'000}; };
       }, "Not enough space on Backup: 209.7 MB needed, 1 kB available. Nothing was changed."},
      {"one volume needs no space for renames", [](BookLibrary&, fs::path&, NativeFolderMoveOptions& options) {
         // The same id for every path means renames, which require 0 bytes, so a volume with 0
         // bytes free still passes.
         options.volume = [](const fs::path&) { return NativeVolume{"7", "Backup", 0}; };
       }, ""},
      {"relative root", [](BookLibrary&, fs::path& root, NativeFolderMoveOptions&) { root = "Books"; },
       "Choose a folder on this computer or an attached drive."},
      {"jobs that let the move go ahead", [](BookLibrary& t, fs::path&, NativeFolderMoveOptions&) {
         // Completed jobs and those that need attention do not block. The queued one would, but it
         // belongs to a chapter that is not being moved.
         t.insertJob({{"_id", "j1"}, {"chapter", test::chapterA}, {"status", "completed"}});
         t.insertJob({{"_id", "j2"}, {"chapter", test::chapterA}, {"status", "needs-attention"}});
         t.insertJob({{"_id", "j3"}, {"chapter", "another chapter"}, {"status", "queued"}});
       }, ""},
  };
  for (const Refusal& item : cases) {
    SCOPED_TRACE(item.label);
    // Each case gets its own library, so jobs, files and roots from one row cannot decide the
    // outcome of the next.
    BookLibrary t;
    t.chapter(test::chapterA, "Ch1");
    t.chapter(test::chapterB, "Ch2");
    fs::path root = t.libraryRoot / "Books";
    // The root exists before the picture is taken, so a refused move must leave the tree exactly
    // equal, with no folder made on the way.
    fs::create_directories(root);
    NativeFolderMoveOptions options;
    item.setUp(t, root, options);
    const auto files = tree(t.libraryRoot);
    const auto records = t.library.collections();
    const std::string message = failure([&] {
      migrateBookFolder(t.engine(), t.book.id, root, NativeFolderTransfer::move, t.progress, options);
    });
    if (item.message.empty()) {
      EXPECT_EQ(message, "(no failure)");
      EXPECT_TRUE(fs::exists(t.underRoot(root, test::chapterA) / "media" / "source.wav"));
      continue;
    }
    std::string expected = item.message;
    if (auto at = expected.find("<destination>"); at != std::string::npos) {
      // The path contains the book's id and the temporary folder, both known at run time only. The
      // 13 is the length of "<destination>".
      expected.replace(at, 13, t.underRoot(root, test::chapterA).string());
    }
    EXPECT_EQ(message, expected);
    EXPECT_EQ(tree(t.libraryRoot), files);
    EXPECT_EQ(t.library.collections(), records);
    EXPECT_TRUE(t.engine().state<WorkingFolders>().chapterLocations.empty());
    // No report means the refusal came before the first folder was started, not after an undo.
    EXPECT_TRUE(t.reports.empty());
    EXPECT_TRUE(movingChapters(t.engine()).empty());
  }
}

TEST_F(BookFolderMoveTest, UnknownBookCreatesNoRoot) {
  EXPECT_EQ(failure([&] {
              migrateBookFolder(engine(), "no-such-book", libraryRoot / "Books", NativeFolderTransfer::move, progress);
            }),
            "Book not found.");
  // The book has to be looked up before the root is created, or a wrong id would leave an empty
  // folder behind.
  EXPECT_FALSE(fs::exists(libraryRoot / "Books"));
}

TEST(BookFolderMove, AFailedTransferPutsEveryFolderBack) {
  const std::vector<std::pair<std::string, std::string>> chapters = {
      {test::chapterA, "Ch1"}, {test::chapterB, "Ch2"}, {chapterC, "Ch3"}, {chapterD, "Ch4"}, {chapterE, "Ch5"}};
  struct Case {
    std::string label;
    NativeFolderTransfer transfer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"renames", NativeFolderTransfer::move, "filesystem: No such file or directory"},
      {"copies", NativeFolderTransfer::copy, "Cannot read <missing>."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    BookLibrary t;
    // The chapters start out in a folder of their own choice, recorded there.
    for (const auto& [id, name] : chapters) {
      t.chapter(id, name, false);
      const fs::path folder = t.libraryRoot / "Earlier" / ("chapter-" + id);
      // Ch3 is recorded at a folder that is not created. It is the third of five, so two transfers
      // have succeeded when the failure comes, and they have to be undone.
      if (id != chapterC) test::writeFile(folder / "media" / "source.wav", "recording of " + name);
      recordChapterLocation(t.engine(), id, folder);
    }
    const fs::path root = t.libraryRoot / "Books";
    const auto files = tree(t.libraryRoot);
    const auto records = t.library.collections();
    // The chapters had recorded places of their own beforehand. An undo that merely cleared the
    // locations would send them to the default folders, so the map itself is compared.
    const auto locations = t.engine().state<WorkingFolders>().chapterLocations;

    std::string expected = item.message;
    if (auto at = expected.find("<missing>"); at != std::string::npos) {
      expected.replace(at, 9, (t.libraryRoot / "Earlier" / ("chapter-" + chapterC)).string());
    }
    EXPECT_EQ(failure([&] { migrateBookFolder(t.engine(), t.book.id, root, item.transfer, t.progress); }), expected);
    // Ch1 and Ch2 went over, Ch3 was announced and failed, and Ch4 and Ch5 were not started.
    EXPECT_EQ(t.reports.size(), 3u);
    // The created root and book folder stay, empty; everything else is as it was.
    auto after = tree(t.libraryRoot);
    // erase returns the number of entries removed, so the 1 also proves that the folder exists.
    EXPECT_EQ(after.erase("Books"), 1u);
    EXPECT_EQ(after.erase("Books/book-" + t.book.id), 1u);
    EXPECT_EQ(after, files);
    EXPECT_EQ(t.library.collections(), records);
    EXPECT_EQ(t.engine().state<WorkingFolders>().chapterLocations, locations);
    EXPECT_TRUE(movingChapters(t.engine()).empty());
  }
}

// Jobs are checked before the move and again after the folders have gone over. A job queued in
// between belongs to work that may rely on the old paths, so both folders are brought back.
TEST_F(BookFolderMoveTest, WorkThatStartsDuringTheMoveUndoesIt) {
  chapter(test::chapterA, "Ch1");
  chapter(test::chapterB, "Ch2");
  const fs::path root = libraryRoot / "Books";
  const auto files = tree(libraryRoot);
  const auto records = library.collections();
  std::set<std::string> movingDuringTheMove;
  const auto start = [&](const std::string& text) {
    progress(text);
    // Acts on the first report only, while the second chapter is still waiting for its turn;
    // otherwise the job would be inserted twice.
    if (reports.size() != 1) return;
    // Both chapters are marked from the start, not just the one being transferred, so other code
    // can ask chapterFilesMoving before it touches either. The marks have to be gone again after
    // the failure.
    movingDuringTheMove = movingChapters(engine());
    EXPECT_TRUE(chapterFilesMoving(engine(), test::chapterB));
    insertJob({{"_id", "late"}, {"chapter", test::chapterB}, {"status", "queued"}});
  };
  EXPECT_EQ(failure([&] { migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::move, start); }),
            "Ch2 has active keyframe or video work. Let it finish before moving its files.");
  EXPECT_EQ(movingDuringTheMove, (std::set<std::string>{test::chapterA, test::chapterB}));
  EXPECT_EQ(reports.size(), 2u);  // both folders went over before the second look
  auto after = tree(libraryRoot);
  after.erase("Books");
  after.erase("Books/book-" + book.id);
  EXPECT_EQ(after, files);
  auto stored = library.collections();
  EXPECT_EQ(stored["native_render_jobs"].size(), 1u);
  // The late job is the test's own and has to survive the undo. It is taken out so that the
  // remaining rows can be compared with those from before.
  stored["native_render_jobs"].clear();
  EXPECT_EQ(stored, records);
  EXPECT_TRUE(movingChapters(engine()).empty());
  EXPECT_FALSE(chapterFilesMoving(engine(), test::chapterB));
}

TEST_F(BookFolderMoveTest, FilesThatAppearInADestinationStopTheMove) {
  chapter(test::chapterA, "Ch1");
  chapter(test::chapterB, "Ch2");
  const fs::path root = libraryRoot / "Books";
  const auto files = tree(libraryRoot);
  const auto records = library.collections();
  const auto arrive = [&](const std::string& text) {
    progress(text);
    // The second report comes after the check for occupied destinations and just before Ch2 is
    // renamed. Renaming a folder onto one that is not empty fails, so the late file is not
    // overwritten.
    if (reports.size() == 2) test::writeFile(underRoot(root, test::chapterB) / "late.txt", "someone else's");
  };
  EXPECT_EQ(failure([&] { migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::move, arrive); }),
            "filesystem: Directory not empty");
  // The newcomer is left alone; the first chapter is back.
  EXPECT_EQ(test::readFile(underRoot(root, test::chapterB) / "late.txt"), "someone else's");
  EXPECT_FALSE(fs::exists(underRoot(root, test::chapterA)));
  auto after = tree(libraryRoot);
  // These four entries are the root, the book folder, and the chapter folder with its late file.
  // The undo must not delete a destination that it did not fill itself.
  for (const std::string& ours : {std::string("Books"), "Books/book-" + book.id,
                                  "Books/book-" + book.id + "/chapter-" + test::chapterB,
                                  "Books/book-" + book.id + "/chapter-" + test::chapterB + "/late.txt"}) {
    after.erase(ours);
  }
  EXPECT_EQ(after, files);
  EXPECT_EQ(library.collections(), records);
}

TEST_F(BookFolderMoveTest, AHalfWrittenCopyIsRemoved) {
  chapter(test::chapterA, "Ch1");
  chapter(test::chapterB, "Ch2");
  const fs::path root = libraryRoot / "Books";
  const auto files = tree(libraryRoot);
  const auto records = library.collections();
  int copies = 0;
  NativeFolderMoveOptions options;
  // Stands in for the real copy step. The second call writes its files first and throws
  // afterwards, so one finished copy and one abandoned copy are on the disk when the undo begins,
  // and both have to go.
  options.copy = [&](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    if (++copies == 2) throw std::runtime_error("the drive went away");
  };
  EXPECT_EQ(failure([&] { migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::copy, progress, options); }),
            "other: the drive went away");
  EXPECT_EQ(copies, 2);
  EXPECT_FALSE(fs::exists(underRoot(root, test::chapterA)));
  EXPECT_FALSE(fs::exists(underRoot(root, test::chapterB)));
  auto after = tree(libraryRoot);
  after.erase("Books");
  after.erase("Books/book-" + book.id);
  EXPECT_EQ(after, files);
  EXPECT_EQ(library.collections(), records);
}

// With no folder to transfer, the root is still created and recorded, so that the book has its
// place before its first chapter. Migrating to no root removes the row again.
TEST_F(BookFolderMoveTest, ABookWithoutChaptersOnlyRecordsItsRoot) {
  const fs::path root = libraryRoot / "Books";
  const NativeFolderResult result = migrateBookFolder(engine(), book.id, root, NativeFolderTransfer::move, progress);
  EXPECT_TRUE(result.moves.empty());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(folderRecords(), (std::vector<json>{{{"_id", "book:" + book.id}, {"root", root.string()}}}));
  migrateBookFolder(engine(), book.id, std::nullopt, NativeFolderTransfer::move, progress);
  EXPECT_TRUE(folderRecords().empty());
}

// Supplies two folders on different devices. GTEST_SKIP in SetUp keeps the test body from running,
// so without a separate /dev/shm the test for a single volume is skipped as well.
class MoveOrCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shm.path().empty() || sameDevice(dir.path(), shm.path())) GTEST_SKIP() << "no separate /dev/shm";
  }
  test::TempDir dir;
  ShmDir shm;
};

TEST_F(MoveOrCopyTest, CopiesAcrossVolumesAndRemovesTheSourceOnlyAfterVerifying) {
  struct Case {
    std::string label;
    bool folder;
  };
  for (const Case& item : {Case{"file", false}, Case{"folder", true}}) {
    SCOPED_TRACE(item.label);
    const fs::path source = dir.path() / ("source-" + item.label);
    const fs::path destination = shm.path() / ("destination-" + item.label);
    if (item.folder) {
      test::writeFile(source / "media" / "a.wav", std::string(70'000, 'a'));
      test::writeFile(source / "chapter.json", "{}");
    } else {
      test::writeFile(source, std::string(70'000, 'f'));
    }
    const auto contents = [&](const fs::path& path) {
      // tree() walks folders and cannot start at a file, so a single file is wrapped in a map with
      // an empty key and both cases share one comparison.
      return item.folder ? tree(path) : std::map<std::string, std::string>{{"", test::readFile(path)}};
    };
    const auto before = contents(source);
    moveOrCopy(source, destination);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(contents(destination), before);
  }
}

TEST_F(MoveOrCopyTest, ACopyThatDiffersKeepsTheSourceAndLeavesNoCopy) {
  struct Case {
    std::string label;
    bool folder;
    std::string name;
  };
  for (const Case& item : {Case{"file", false, "source.wav"}, Case{"folder", true, "media/a.wav"}}) {
    SCOPED_TRACE(item.label);
    const fs::path source = dir.path() / ("source-" + item.label);
    const fs::path destination = shm.path() / ("destination-" + item.label);
    const fs::path file = item.folder ? source / "media" / "a.wav" : source;
    test::writeFile(file, std::string(5'000, 'a'));
    // The copy keeps its length of 5,000 bytes and differs at offset 2,500 alone, so comparing
    // sizes or the beginning of the file would not notice it.
    const NativeCopyStep changeOneByte = [&](const fs::path& from, const fs::path& to) {
      fs::copy(from, to, fs::copy_options::recursive);
      // Opening for reading and writing keeps the existing contents; with out alone the file would
      // be emptied.
      std::fstream copy(item.folder ? to / "media" / "a.wav" : to, std::ios::in | std::ios::out | std::ios::binary);
      copy.seekp(2'500);
      copy.put('b');
    };
    const std::string message = failure([&] { moveOrCopy(source, destination, changeOneByte); });
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(message.rfind("Copy verification failed for ", 0), 0u) << message;
    EXPECT_EQ(test::readFile(file), std::string(5'000, 'a'));
    EXPECT_FALSE(fs::exists(destination));
  }
  // A single file is named by its own name.
  const fs::path source = dir.path() / "source.wav";
  // The copy step ignores its source and writes three other bytes, so the length agrees and just
  // the last letter differs.
  test::writeFile(source, "abc");
  EXPECT_EQ(failure([&] {
              moveOrCopy(source, shm.path() / "copy.wav", [](const fs::path&, const fs::path& to) {
                test::writeFile(to, "abd");
              });
            }),
            "Copy verification failed for source.wav. The original files were kept.");
}

TEST_F(MoveOrCopyTest, WithinOneVolumeItMoves) {
  const fs::path source = dir.path() / "source";
  test::writeFile(source / "a.wav", "a");
  bool copied = false;
  // This copy step writes nothing. If it were used in place of a rename, the flag would show it
  // and the file would be missing from the destination.
  moveOrCopy(source, dir.path() / "moved", [&](const fs::path&, const fs::path&) { copied = true; });
  EXPECT_FALSE(copied);
  EXPECT_EQ(test::readFile(dir.path() / "moved" / "a.wav"), "a");
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace vb

/*
 * Covers renaming a chapter, summing up what its deletion would remove, and the deletion itself,
 * on a library that starts with two books and four chapters. Deletion spans database rows, a
 * folder on disk and remembered folder locations, so the tests look at all three. Checks that
 * refuse come before any change, and the folder is renamed to a ".deleted-" name before its files
 * are removed. A refusal must leave library.collections() as it was, while a failed removal of
 * files is reported after the rows are gone.
 */
#include "VellumbrightCore/Books/ChapterHousekeeping.hpp"

#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ids of the fixture's chapters: cafe and intro share a book, outro is in the other book and loose
// has none.
const std::string cafe = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string intro = "1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e";
const std::string outro = "2c3d4e5f-6a7b-4c8d-8e9f-0a1b2c3d4e5f";
const std::string loose = "3d4e5f6a-7b8c-4d9e-9f0a-1b2c3d4e5f6a";

// Turns the outcome of a call into text that a table can compare. A NativeFailure gives its bare
// message, while another standard exception gets the prefix "other: ", so an error of the wrong
// type cannot pass for the expected one.
template <class Call>
std::string failure(Call call) {
  try {
    call();
  } catch (const NativeFailure& error) {
    return error.message;
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "(no failure)";
}

class ChapterHousekeepingTest : public ::testing::Test {
 protected:
  // The books come first because the chapters store their ids. The names Café and Intro in one
  // book are what the rename cases collide with.
  ChapterHousekeepingTest() {
    book = ensureBook(engine(), "Dune").id;
    otherBook = ensureBook(engine(), "Messiah").id;
    chapter(cafe, "Caf\u00E9", book);
    chapter(intro, "Intro", book);
    chapter(outro, "Outro", otherBook);
    chapter(loose, "Loose", std::nullopt);
  }

  NativeEngine& engine() { return *library.engine; }

  // Saves a new chapter directly, without the name check of renameChapter, so a test may put
  // several chapters of one name in a book. Fields in extra are merged last and replace the
  // defaults.
  void chapter(const std::string& id, const std::string& name, const std::optional<std::string>& bookID,
               json extra = json::object()) {
    json document = test::chapterDocument(id, 0, name);
    if (bookID) document["bookId"] = *bookID;
    document.update(extra);
    save(engine(), document, 0);
  }

  // The name is the project's "chapter" field, read back through load so that the stored state is
  // what gets checked.
  std::string name(const std::string& id) { return load(engine(), id).project["chapter"].get<std::string>(); }
  std::int64_t revision(const std::string& id) { return load(engine(), id).revision; }

  // Inserts the job as it stands, which lets a test store jobs with a missing or malformed status.
  void insertJob(const json& job) {
    engine().command({{"insert", "native_render_jobs"}, {"documents", json::array({job})}});
  }

  test::ChapterLibrary library;
  std::string book;
  std::string otherBook;
};

// The cases share one library and run in order, so a successful rename is visible to the cases
// after it. That is why the long name for intro comes last: the refusals before it expect "Intro"
// to be still stored.
TEST_F(ChapterHousekeepingTest, RenameKeepsNamesUniqueWithinTheBook) {
  struct Case {
    std::string chapterID;
    std::string name;
    std::string message;  // empty: saved
    std::string stored;   // the name afterwards
  };
  const std::string accented = "e\u0301";  // one character of two code points
  // 200 of these pairs are 400 code points and 600 bytes, yet still within the limit, which counts
  // what a reader sees as one character. One more pair goes over it.
  std::string longest;
  for (int i = 0; i < 200; ++i) longest += accented;
  // "CAFE" collides with "Café", so chapter names are compared without regard to accents as well
  // as case; book titles, by contrast, keep accents apart. The message quotes the trimmed name as
  // typed, not the stored one it collides with.
  const std::vector<Case> cases = {
      {intro, "  CAFE ", "This book already has a chapter called \u201CCAFE\u201D.", "Intro"},
      {intro, "cafe", "This book already has a chapter called \u201C" "cafe\u201D.", "Intro"},
      {intro, "CAF\u00C9", "This book already has a chapter called \u201C" "CAF\u00C9\u201D.", "Intro"},
      {intro, "", "Enter a chapter name.", "Intro"},
      {intro, " \n\t ", "Enter a chapter name.", "Intro"},
      {intro, std::string(201, 'a'), "Use a chapter name of 200 characters or fewer.", "Intro"},
      {intro, longest + accented, "Use a chapter name of 200 characters or fewer.", "Intro"},
      {outro, "Caf\u00E9", "", "Caf\u00E9"},          // a chapter of another book does not block
      {loose, "Intro", "", "Intro"},                  // nor does a chapter without a book
      {cafe, "\n CAF\u00C9 \n", "", "CAF\u00C9"},     // a chapter may change the case of its own name
      {intro, longest, "", longest},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::int64_t before = revision(item.chapterID);
    const auto stored = library.collections();
    EXPECT_EQ(failure([&] { renameChapter(engine(), item.chapterID, item.name); }),
              item.message.empty() ? "(no failure)" : item.message);
    EXPECT_EQ(name(item.chapterID), item.stored);
    if (item.message.empty()) {
      // A successful rename is exactly one save.
      EXPECT_EQ(revision(item.chapterID), before + 1);
    } else {
      // A refused rename must not touch any collection, not even to store the trimmed name.
      EXPECT_EQ(library.collections(), stored);
    }
  }
}

// A change of case is a real change and is saved. The second call differs from the stored name
// only by outer spaces, so after trimming there is nothing to write and the revision stays put.
TEST_F(ChapterHousekeepingTest, RenameToTheStoredNameWritesNothing) {
  renameChapter(engine(), intro, "intro");
  EXPECT_EQ(name(intro), "intro");
  const std::int64_t saved = revision(intro);
  const auto stored = library.collections();
  renameChapter(engine(), intro, " intro ");
  EXPECT_EQ(revision(intro), saved);
  EXPECT_EQ(library.collections(), stored);
  // A well-formed id that no chapter has.
  EXPECT_EQ(failure([&] { renameChapter(engine(), "4e5f6a7b-8c9d-4eaf-8b1c-2d3e4f5a6b7c", "New"); }), "Chapter not found.");
}

TEST_F(ChapterHousekeepingTest, SummaryCountsWhatDeletionWouldRemove) {
  const std::string id = "5f6a7b8c-9d0e-4f1a-9b2c-3d4e5f6a7b8c";
  // Three takes, two keyframes and one storyboard give the counts below. renderJobs is text
  // instead of a list and has to count as 0 rather than fail.
  json extra = {{"shots", json::array({test::takeObject(0), test::takeObject(1), test::takeObject(2)})},
                {"keyframes", json::array({{{"id", "k1"}}, {{"id", "k2"}}})},
                {"storyboards", json::array({{{"id", "b1"}}})},
                {"renderJobs", "not a list"}};
  chapter(id, "Prologue", book, extra);
  library.media(id, "source.wav", std::string(10'000, 'a'));
  const NativeChapterDeletionSummary summary = chapterDeletionSummary(engine(), id);
  EXPECT_EQ(summary.chapterID, id);
  EXPECT_EQ(summary.bookID, book);
  EXPECT_EQ(summary.chapter, "Prologue");
  EXPECT_EQ(summary.takes, 3);
  EXPECT_EQ(summary.keyframes, 2);
  EXPECT_EQ(summary.renders, 0);
  EXPECT_EQ(summary.storyboards, 1);
  EXPECT_EQ(summary.folder, library.dir.path() / id);
  // At least the 10,000 bytes of the recording; the bound is open above, so other files in the
  // folder do not break the test.
  EXPECT_GT(summary.bytes, 10'000 - 1);

  // A chapter without its folder on disk, and without a book.
  const NativeChapterDeletionSummary bare = chapterDeletionSummary(engine(), loose);
  // A folder that does not exist counts as 0 bytes and is not an error.
  EXPECT_EQ(bare.bytes, 0);
  EXPECT_FALSE(bare.bookID.has_value());
  EXPECT_EQ(bare.takes, 0);
  // The summary treats a malformed id as an unknown chapter, whereas deleteChapter answers
  // "Invalid chapter."
  EXPECT_EQ(failure([&] { chapterDeletionSummary(engine(), "not-a-uuid"); }), "Chapter not found.");
}

// A job blocks deletion unless it is known to be finished. A missing status or one that is not
// text therefore counts as active, and so does an unsettled one such as "submitting".
TEST_F(ChapterHousekeepingTest, ActiveRenderWorkBlocksDeletion) {
  struct Case {
    std::string label;
    std::vector<json> jobs;
    int active;
  };
  // Archiving and halting are recognised by the presence of their field: archivedAt is null in its
  // case and still takes a queued job out of the count. The settled case lists eight statuses that
  // do not block, among them the two whose outcome is unknown.
  const std::vector<Case> cases = {
      {"queued", {{{"status", "queued"}}}, 1},
      {"no status", {json::object()}, 1},
      {"a number for a status", {{{"status", 3}}}, 1},
      {"two running", {{{"status", "running"}}, {{"status", "submitting"}}}, 2},
      {"archived", {{{"status", "queued"}, {"archivedAt", nullptr}}}, 0},
      {"halted", {{{"status", "queued"}, {"haltedAt", 5}}}, 0},
      {"settled", {{{"status", "completed"}}, {{"status", "failed"}}, {{"status", "error"}}, {{"status", "cancelled"}},
                   {{"status", "terminal_unknown"}}, {{"status", "submission_unknown"}}, {{"status", "halted"}},
                   {{"status", "needs-attention"}}},
       0},
  };
  // Numbers chapters and jobs alike, so no id repeats.
  int next = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    // The last group of a UUID has 12 digits: ten are fixed and the counter supplies two. Starting
    // at 10 keeps it at two digits, and the last case reaches only 23.
    const std::string id = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c" + std::to_string(10 + next++);
    chapter(id, "Doomed", book);
    library.media(id, "source.wav");
    for (json job : item.jobs) {
      job["_id"] = id + "-job-" + std::to_string(next++);
      // This field ties a job to its chapter, both for the active count and for the removal.
      job["chapter"] = id;
      insertJob(job);
    }
    const auto stored = library.collections();
    const std::string message = failure([&] { deleteChapter(engine(), id); });
    if (item.active > 0) {
      EXPECT_EQ(message, "Stop active chapter work in the Render Queue before deleting this chapter (" +
                             std::to_string(item.active) + " active job(s)).");
      // The refusal has to come before the first write and before the folder is moved, so rows and
      // recording are both intact.
      EXPECT_EQ(library.collections(), stored);
      EXPECT_TRUE(fs::exists(library.dir.path() / id / "media" / "source.wav"));
    } else {
      EXPECT_EQ(message, "(no failure)");
      // Jobs that do not block are deleted along with their chapter.
      EXPECT_TRUE(library.rows("native_render_jobs", {{"chapter", id}}).empty());
    }
  }
}

TEST_F(ChapterHousekeepingTest, DeletionRemovesTheChapterAndEverythingOnlyItUses) {
  const std::string id = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
  chapter(id, "Doomed", book, {{"shots", json::array({test::takeObject(0), test::takeObject(1)})}});
  // The chapter lives under the book's working folder.
  const fs::path folder = library.dir.path() / "Drive" / ("book-" + book) / ("chapter-" + id);
  test::writeFile(folder / "media" / "source.wav", "recording");
  // Makes this folder the chapter's location in place of the one directly under the library, so
  // deletion has to follow the record.
  recordChapterLocation(engine(), id, folder);
  recordBookRoot(engine(), book, (library.dir.path() / "Drive").string());
  // Archived, so it does not stop the deletion, but its row has to go too.
  insertJob({{"_id", "old-job"}, {"chapter", id}, {"status", "queued"}, {"archivedAt", 1}});
  // Makes sure that there are rows to remove; without this, the emptiness checks after the
  // deletion would pass even if it did nothing.
  ASSERT_FALSE(library.rows("native_parts", {{"project", id}}).empty());
  ASSERT_FALSE(library.rows("native_take_rows", {{"project", id}}).empty());
  const auto othersBefore = library.rows("native_parts", {{"project", intro}});

  deleteChapter(engine(), id);
  EXPECT_FALSE(fs::exists(folder));
  // The folder is renamed before it is removed, so its absence under the old name is not enough:
  // no ".deleted-" folder may remain beside it either.
  for (const auto& item : fs::directory_iterator(folder.parent_path())) {
    EXPECT_EQ(item.path().filename().string().rfind(".deleted-", 0), std::string::npos) << item.path();
  }
  EXPECT_TRUE(library.rows("native_projects", {{"_id", id}}).empty());
  EXPECT_TRUE(library.rows("native_parts", {{"project", id}}).empty());
  EXPECT_TRUE(library.rows("native_take_rows", {{"project", id}}).empty());
  EXPECT_TRUE(library.rows("native_render_jobs", {{"chapter", id}}).empty());
  EXPECT_TRUE(library.rows("native_folders", {{"_id", "chapter:" + id}}).empty());
  // The engine also keeps chapter locations in memory, and a stale entry there would outlive the
  // stored row.
  EXPECT_FALSE(engine().state<WorkingFolders>().chapterLocations.count(id));
  EXPECT_EQ(failure([&] { load(engine(), id); }), "Chapter not found.");
  // The book, its root and the other chapters stay.
  EXPECT_EQ(library.rows("native_books", {{"_id", book}}).size(), 1u);
  EXPECT_EQ(library.rows("native_folders", {{"_id", "book:" + book}}).size(), 1u);
  // The untouched neighbour in the same book shows that parts are removed by project and not by
  // book.
  EXPECT_EQ(library.rows("native_parts", {{"project", intro}}), othersBefore);
  EXPECT_EQ(name(intro), "Intro");

  // A chapter whose folder was never made is deleted all the same.
  deleteChapter(engine(), loose);
  EXPECT_EQ(failure([&] { load(engine(), loose); }), "Chapter not found.");
}

TEST_F(ChapterHousekeepingTest, DeletionRefusesBeforeTouchingAnything) {
  library.media(intro, "source.wav");
  struct Case {
    std::string label;
    std::string chapterID;
    std::function<void()> setUp;
    std::string message;
  };
  // The cases go from the cheapest check to the last one: the form of the id, then whether the
  // chapter exists, then whether its folder is plausible. The third points intro at a folder named
  // "elsewhere", which could belong to something else, so it must not be removed.
  const std::vector<Case> cases = {
      {"not a uuid", "not-a-uuid", [] {}, "Invalid chapter."},
      {"unknown chapter", "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f", [] {}, "Chapter not found."},
      {"folder named otherwise",
       intro,
       [&] {
         test::writeFile(library.dir.path() / "elsewhere" / "media" / "source.wav", "x");
         recordChapterLocation(engine(), intro, library.dir.path() / "elsewhere");
       },
       "The chapter folder location is unexpected. Nothing was deleted."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    // Runs before the snapshot, so that the location it records is not mistaken for a change made
    // by the deletion.
    item.setUp();
    const auto stored = library.collections();
    EXPECT_EQ(failure([&] { deleteChapter(engine(), item.chapterID); }), item.message);
    EXPECT_EQ(library.collections(), stored);
  }
  // Both the default folder and the recorded one keep their files.
  EXPECT_TRUE(fs::exists(library.dir.path() / intro / "media" / "source.wav"));
  EXPECT_TRUE(fs::exists(library.dir.path() / "elsewhere" / "media" / "source.wav"));
}

TEST_F(ChapterHousekeepingTest, ACleanUpThatFailsIsReportedAfterTheChapterIsGone) {
  library.media(intro, "source.wav");
  fs::path asked;
  // Takes the place of the step that removes the folder. It notes the path it is given and then
  // fails as a file system without permission would.
  const auto refuse = [&](const fs::path& path) {
    asked = path;
    throw fs::filesystem_error("cannot remove", path, std::make_error_code(std::errc::permission_denied));
  };
  // By the time refuse runs, the rows are deleted and the folder is renamed, so the failure cannot
  // be undone and is reported as a partial success.
  const std::string message = failure([&] { deleteChapter(engine(), intro, refuse); });
  // The renamed folder stays in the same parent directory, where the user can find it from the
  // message.
  ASSERT_EQ(asked.parent_path(), library.dir.path());
  EXPECT_EQ(asked.filename().string().rfind(".deleted-", 0), 0u);
  // The reason is the text of the error code alone. The exception's what() would also carry
  // "cannot remove" and the path.
  EXPECT_EQ(message, "The chapter was deleted, but some of its files remain in " + asked.string() +
                         ": Permission denied. Remove that folder in the file manager.");
  EXPECT_TRUE(fs::exists(asked / "media" / "source.wav"));
  // Gone under its own name, although the files live on under the ".deleted-" one.
  EXPECT_FALSE(fs::exists(library.dir.path() / intro));
  EXPECT_TRUE(library.rows("native_projects", {{"_id", intro}}).empty());
  EXPECT_TRUE(library.rows("native_parts", {{"project", intro}}).empty());
}

}  // namespace
}  // namespace vb

/*
 * Exercises the library actions of a studio model, namely creating, renaming, exporting,
 * importing, backing up, moving and deleting chapters, and then the dialogs that ask for file
 * paths. The fixture replaces the panels with a scripted queue: a test pushes a path or a cancel
 * into `answers`, starts an action, and afterwards reads `shown` and `reports` along with the
 * studio's selection, activity lines and error. Answers must be queued before the action that
 * consumes them, and the engine must be started before actions that touch the library. Exports and
 * menu imports are awaited through studio state, not through the returned outcome alone. The last
 * two tests leave the fixture out and drive real Qt dialogs.
 */
#include "Vellumbright/StudioModel/LibraryActions.hpp"

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <type_traits>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ArchiveLibrary.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Library/ChapterAssets.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// These ids tie a panel to its report: the fixture's `reports` entries carry them. The export id
// is also what the default dialog uses as its object name, which is how the dialog test further
// down finds it.
const char* const backupPanel = "c_de93c660b88bbe68";
const char* const exportPanel = "c_b1f29fb0ff3f776d";
const char* const importPanel = "c_191d2300c461fc86";

using test::tasks::finish;
using test::tasks::Outcome;

// A spoken recording, made once for the whole suite.
const fs::path& recording() {
  // A function-local static runs its initializer on the first call only, so the speech program is
  // started once per process and later callers share the same file. Tests must therefore leave
  // this file unchanged.
  static const fs::path made = [] {
    const fs::path file = test::studioHome() / "recording.wav";
    test::runProgram({"espeak-ng", "-w", file.string(), "Call me Ishmael. Some years ago I went to sea."});
    return file;
  }();
  return made;
}

// Names and sizes of the files in a chapter folder's media.
std::map<std::string, std::uintmax_t> mediaOf(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  // With the error code overload, a missing media folder yields an empty map instead of an
  // exception. A test that depends on media being there has to check for that itself.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / "media", ec)) {
    // Keyed by file name and not by full path, so the maps of two different chapter folders can be
    // compared directly, as the last library test does after a round trip.
    if (entry.is_regular_file()) files[entry.path().filename().string()] = entry.file_size();
  }
  return files;
}

// Fixture that answers file panels from a queue and records what was shown and reported. It adds
// shorthands for the studio's library and engine and for making and finding chapters.
class LibraryActionsTest : public test::StudioFixture {
 protected:
  LibraryActionsTest() {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shown.push_back(panel);
      // An empty queue leaves this unset, so a panel no test prepared for is answered like a
      // cancelled one and does not hang.
      std::optional<fs::path> next;
      if (!answers.empty()) {
        next = answers.front();
        answers.pop_front();
      }
      // Answered later, as a window-modal panel is.
      QTimer::singleShot(0, [answer, next] { answer(next); });
    };
    reportPanel = [this](const std::string& controlID, const std::string& value) {
      reports.emplace_back(controlID, value);
    };
  }

  LibraryActions& library() { return studio->library(); }
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  // A book "Moby" with a chapter made from a spoken recording; the chapter ends selected.
  std::string makeChapter(const std::string& name = "Chapter 1") {
    // Reuses the selected book only if it is titled "Moby"; otherwise createBook runs, which also
    // clears the chapter selection and adds an activity line. Creating a chapter clears the book
    // selection, so a test making a second chapter selects the book again first to skip this
    // branch.
    if (!studio->selectedBookID() || !studio->selectedBook() || studio->selectedBook()->title != "Moby") {
      auto book = finish(library().createBook("Moby"));
      // The message dereferences the failure, which is fine here because gtest evaluates the
      // streamed part only when the expectation fails.
      EXPECT_FALSE(book.failure) << *book.failure;
    }
    NativeChapterDraft draft;
    draft.bookID = studio->selectedBook() ? std::optional<std::string>(studio->selectedBook()->id) : std::nullopt;
    draft.bookTitle = "Moby";
    draft.chapter = name;
    // The same words that are spoken in the recording, so the draft's text and audio agree.
    draft.text = "Call me Ishmael. Some years ago I went to sea.";
    draft.audio = recording();
    auto made = finish(library().createChapter(draft));
    EXPECT_FALSE(made.failure) << made.failure.value_or("");
    // Gives an empty string when nothing ended up selected. Expectations inside this helper do not
    // stop the calling test, so callers that need the chapter should assert on the id.
    return studio->selectedChapterID().value_or("");
  }

  // Returns a copy, so a chapter fetched here stays usable after it has been deleted or the list
  // has been refreshed. An unknown id records a failure but the test goes on with a default
  // chapter.
  Chapter listed(const std::string& id) {
    for (const auto& chapter : studio->chapters()) {
      if (chapter.id == id) return chapter;
    }
    ADD_FAILURE() << "chapter " << id << " is not listed";
    return {};
  }

  // Asks the engine on each call and caches nothing, so after a folder move it gives the new
  // location. Keep the old path in a variable if it is needed for comparison.
  fs::path chapterFolder(const std::string& id) { return chapterDeletionSummary(*engine(), id).folder; }

  // One entry per panel, taken from the front in the order the panels appear; `nullopt` stands for
  // a cancel.
  std::deque<std::optional<fs::path>> answers;
  std::vector<FilePanel> shown;
  // Pairs of control id and answer, the answer being "confirm" or "cancel", in the order they were
  // reported.
  std::vector<std::pair<std::string, std::string>> reports;
  test::TempDir outside;
};

// ---- Books and chapters

TEST_F(LibraryActionsTest, CreatingABookTwiceMakesOneBookAndSelectsIt) {
  ASSERT_TRUE(startEngine());
  // The id matches no real chapter. It is planted so that the check below can tell that creating a
  // book clears the chapter selection; without it the selection would be empty anyway.
  studio->setSelectedChapterID(std::string("some-chapter"));
  // The first round creates the book, the second finds it. Both must leave a list of one and
  // record the title without its surrounding spaces.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto made = finish(library().createBook("  Moby  "));
    ASSERT_FALSE(made.failure) << *made.failure;
    ASSERT_EQ(studio->books().size(), 1u);
    EXPECT_EQ(studio->selectedBookID(), studio->books().front().id);
    EXPECT_FALSE(studio->selectedChapterID());
    EXPECT_EQ(studio->activity().back(), "Book \u201cMoby\u201d is ready. Add its first chapter.");
  }
}

TEST_F(LibraryActionsTest, WithoutAConnectedEngineActionsRefuse) {
  const std::string startFirst = "Start the engine first.";
  EXPECT_EQ(finish(library().createBook("Moby")).failure, startFirst);
  EXPECT_EQ(finish(library().createChapter(NativeChapterDraft())).failure, startFirst);
  EXPECT_EQ(finish(library().bookFolders("b")).failure, startFirst);
  EXPECT_EQ(finish(library().chapterDeletionSummary("c")).failure, startFirst);
  // This overload is handed its file, so it can be refused without a panel; `shown` is checked
  // below to confirm that none appeared.
  EXPECT_EQ(finish(library().importChapter(outside.path() / "x.zip", std::nullopt, std::nullopt)).failure, startFirst);
  // Renaming reports differently from the calls above: the refusal sentence is the outcome's
  // value, an optional string, and an empty optional means success. Checking only `failure` would
  // miss a refused rename.
  auto renamed = finish(library().renameChapter("c", "New"));
  ASSERT_TRUE(renamed.value);
  EXPECT_EQ(*renamed.value, std::optional<std::string>(startFirst));
  // This call returns no outcome, so its refusal can only be seen as the lack of a form request
  // and of an activity line.
  library().addChapter(std::string("b"));
  EXPECT_FALSE(library().newChapter());
  EXPECT_TRUE(studio->activity().empty());
  EXPECT_TRUE(shown.empty());
}

TEST_F(LibraryActionsTest, AddChapterAsksForTheFormWithANewRequestEachTime) {
  ASSERT_TRUE(startEngine());
  int announced = 0;
  QObject::connect(&library(), &LibraryActions::libraryRequestsChanged, [&] { ++announced; });
  library().addChapter(std::string("book-1"));
  ASSERT_TRUE(library().newChapter());
  // Copied, because the next addChapter call replaces the request and a reference would then show
  // the new id.
  const auto first = *library().newChapter();
  EXPECT_EQ(first.bookID, std::optional<std::string>("book-1"));
  library().addChapter();
  ASSERT_TRUE(library().newChapter());
  EXPECT_NE(library().newChapter()->id, first.id);
  EXPECT_FALSE(library().newChapter()->bookID);
  library().clearNewChapter();
  EXPECT_FALSE(library().newChapter());
  // Two requests and one clear make three signals, so clearing announces itself as well.
  EXPECT_EQ(announced, 3);
}

TEST_F(LibraryActionsTest, CreatingAChapterSelectsItAndLeavesItsScriptPending) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  ASSERT_FALSE(id.empty());
  // The selection is either a book or a chapter: selecting the new chapter drops the book that was
  // selected while it was made.
  EXPECT_FALSE(studio->selectedBookID());
  EXPECT_EQ(studio->pendingScriptChapter(), id);
  EXPECT_EQ(studio->activity().back(), "Chapter saved. Preparing script generation\u2026");
  EXPECT_FALSE(studio->working());
  EXPECT_EQ(listed(id).chapter, "Chapter 1");

  // Setting the flag by hand stands in for another running operation. The refusal must come before
  // anything is recorded or saved, hence the comparisons with the earlier activity and chapter
  // count.
  studio->setWorking(true);
  const auto before = studio->activity();
  NativeChapterDraft draft;
  draft.bookTitle = "Moby";
  draft.audio = recording();
  EXPECT_EQ(finish(library().createChapter(draft)).failure, "Wait for the current operation to finish.");
  EXPECT_EQ(studio->activity(), before);
  EXPECT_EQ(studio->chapters().size(), 1u);
  studio->setWorking(false);
}

TEST_F(LibraryActionsTest, AFailedChapterClearsWorkingAndRecordsNothing) {
  ASSERT_TRUE(startEngine());
  NativeChapterDraft draft;
  draft.bookTitle = "Moby";  // no recording
  const auto before = studio->activity();
  auto made = finish(library().createChapter(draft));
  ASSERT_TRUE(made.failure);
  EXPECT_FALSE(made.failure->empty());
  // A failure has to reset the working flag too, or later actions would be refused with the wait
  // message.
  EXPECT_FALSE(studio->working());
  EXPECT_EQ(studio->activity(), before);
  EXPECT_FALSE(studio->pendingScriptChapter());
}

TEST_F(LibraryActionsTest, RenamingAChapter) {
  ASSERT_TRUE(startEngine());
  const std::string first = makeChapter("Chapter 1");
  // Creating the first chapter cleared the book selection. Selecting its book again puts the
  // second chapter in the same book, which the name clash below depends on.
  studio->setSelectedBookID(listed(first).bookId);
  const std::string second = makeChapter("Chapter 2");
  ASSERT_NE(first, second);

  // Another chapter of the book has the name: the engine's sentence, nothing recorded.
  const auto before = studio->activity();
  // Differs from "Chapter 1" only in case, so it shows that the clash check ignores case.
  auto clash = finish(library().renameChapter(second, "chapter 1"));
  ASSERT_TRUE(clash.value);
  // The outer value says the call completed; the inner one holds the sentence explaining why the
  // name was not taken.
  ASSERT_TRUE(*clash.value);
  EXPECT_FALSE((*clash.value)->empty());
  EXPECT_EQ(studio->activity(), before);
  EXPECT_EQ(listed(second).chapter, "Chapter 2");

  struct Case {
    std::string typed;
    std::string line;
  };
  // The first case is trimmed, so "  The Whale \n" is stored and reported as "The Whale". The
  // second types the name the chapter already has: a chapter does not clash with itself, and the
  // line is recorded again.
  for (const Case& rename : std::vector<Case>{{"  The Whale \n", "Chapter renamed to \u201cThe Whale\u201d."},
                                              {"The Whale", "Chapter renamed to \u201cThe Whale\u201d."}}) {
    SCOPED_TRACE(rename.typed);
    auto done = finish(library().renameChapter(second, rename.typed));
    ASSERT_TRUE(done.value);
    EXPECT_FALSE(*done.value) << **done.value;
    EXPECT_EQ(studio->activity().back(), rename.line);
    EXPECT_EQ(listed(second).chapter, "The Whale");
  }
}

// ---- Export and import

TEST_F(LibraryActionsTest, ExportingAChapterReportsWhatTheArchiveHolds) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  answers.push_back(outside.path() / "Chapter 1.zip");
  // The outcome only tells that the export was started. Its result arrives in chapterExport(), so
  // the test waits for the working flag to clear before it reads the summary.
  auto started = finish(library().exportChapter());
  ASSERT_FALSE(started.failure) << *started.failure;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().title, "Export Chapter");
  EXPECT_EQ(shown.front().suggestedName, "Chapter 1.zip");
  EXPECT_TRUE(shown.front().zipOnly);
  ASSERT_TRUE(library().chapterExport());
  EXPECT_EQ(library().chapterExport()->chapter, "Moby \u00b7 Chapter 1");
  EXPECT_EQ(library().chapterExport()->destination, outside.path() / "Chapter 1.zip");
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  ASSERT_TRUE(library().chapterExport()->summary);
  const auto summary = *library().chapterExport()->summary;
  // The summary is checked against independent sources: takes against the listed chapter's shots,
  // files against what actually lies in its media folder.
  EXPECT_EQ(summary.takes, listed(id).shots);
  EXPECT_EQ(summary.files, static_cast<std::int64_t>(mediaOf(chapterFolder(id)).size()));
  EXPECT_FALSE(library().chapterExport()->failure);
  EXPECT_TRUE(fs::exists(outside.path() / "Chapter 1.zip"));
  const auto& lines = studio->activity();
  ASSERT_GE(lines.size(), 2u);
  // The start line is second to last and the end line last, so nothing else may be recorded in
  // between.
  EXPECT_EQ(lines[lines.size() - 2], "Exporting Moby \u00b7 Chapter 1 as a chapter ZIP\u2026");
  EXPECT_EQ(lines.back(), "Chapter exported to Chapter 1.zip.");
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{exportPanel, "confirm"}}));
  EXPECT_FALSE(studio->error());
}

TEST_F(LibraryActionsTest, AnExportWithMissingMediaNeedsAttentionWithoutAnError) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const auto media = mediaOf(chapterFolder(id));
  ASSERT_FALSE(media.empty());
  // The chapter still refers to this file after it is gone from disk. The map is ordered, so
  // begin() picks the alphabetically first name, and the failure sentence must mention that same
  // name.
  fs::remove(chapterFolder(id) / "media" / media.begin()->first);
  answers.push_back(outside.path() / "Chapter 1.zip");
  finish(library().exportChapter(id));
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  ASSERT_TRUE(library().chapterExport());
  ASSERT_TRUE(library().chapterExport()->failure);
  const std::string sentence = *library().chapterExport()->failure;
  EXPECT_NE(sentence.find(media.begin()->first), std::string::npos) << sentence;
  // A finished export carries either a summary or a failure. A failed one also leaves no archive
  // at the chosen place, and it stays out of the studio's general error.
  EXPECT_FALSE(library().chapterExport()->summary);
  EXPECT_EQ(studio->activity().back(), "Chapter export needs attention: " + sentence);
  EXPECT_FALSE(studio->error());
  EXPECT_FALSE(fs::exists(outside.path() / "Chapter 1.zip"));
}

TEST_F(LibraryActionsTest, AnExportWhoseSheetWasClosedOnlyRecordsItsEnd) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  answers.push_back(outside.path() / "Chapter 1.zip");
  finish(library().exportChapter(id));
  // Cleared before the wait, while the end of the export is still to be observed. The finish must
  // add its activity line without bringing the cleared state back.
  library().clearChapterExport();
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_FALSE(library().chapterExport());
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Chapter 1.zip.");
}

TEST_F(LibraryActionsTest, ExportingWithNothingToExportShowsNoPanel) {
  ASSERT_TRUE(startEngine());
  // No answer is queued for the two refused attempts. Had either opened a panel, it would have
  // been listed in `shown`.
  finish(library().exportChapter());  // no chapter selected
  studio->setSelectedChapterID(std::string("c"));
  studio->setWorking(true);
  finish(library().exportChapter());
  studio->setWorking(false);
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(library().chapterExport());
  // A chapter that is not listed is offered under the name "Chapter".
  answers.push_back(std::nullopt);
  // Here the panel does open, which shows that an explicit id is not checked against the list
  // first; the queued cancel then ends the attempt.
  finish(library().exportChapter(std::string("not-listed")));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().suggestedName, "Chapter.zip");
}

TEST_F(LibraryActionsTest, ImportIntoAnEmptyLibrarySelectsTheChapter) {
  // An archive written by another library.
  test::ArchiveLibrary other;
  const std::string source = "aaaaaaaa-0000-4000-8000-000000000001";
  // Uses a separate engine and folder, so the archive's contents cannot already be known to the
  // studio that imports it.
  save(*other.engine, test::exportableChapter(source), 0);
  // Real files of different sizes are written because the export needs the media its document
  // refers to; the count of exported files is compared with the imported folder below.
  test::writeFile(other.dir / source / "media" / "source.wav", std::string(1000, 'w'));
  test::writeFile(other.dir / source / "media" / "v1.mp4", std::string(7000, 'v'));
  const fs::path zip = outside.path() / "Chapter 1.zip";
  const auto exported = exportChapter(*other.engine, source, zip);

  ASSERT_TRUE(startEngine());
  answers.push_back(zip);
  finish(library().importChapter());
  // Waits for the selection as well as the flag, since the flag alone does not show that the
  // imported chapter has been selected yet.
  ASSERT_TRUE(eventually([&] { return !studio->working() && studio->selectedChapterID(); }));
  ASSERT_EQ(studio->chapters().size(), 1u);
  const Chapter chapter = studio->chapters().front();
  // The chapter's id is read from the studio's list and not assumed to equal the source id used in
  // the archive.
  EXPECT_EQ(studio->selectedChapterID(), chapter.id);
  EXPECT_FALSE(studio->selectedBookID());
  EXPECT_EQ(chapter.shots, exported.takes);
  EXPECT_EQ(static_cast<std::int64_t>(mediaOf(chapterFolder(chapter.id)).size()), exported.files);
  const auto& lines = studio->activity();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Importing Chapter 1.zip\u2026");
  EXPECT_EQ(lines.back(), "Chapter imported. Existing render jobs will not run automatically.");
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{importPanel, "confirm"}}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().message, "Choose a chapter export (.zip) from Vellumbright for Linux or the web app.");
  EXPECT_FALSE(studio->error());
}

TEST_F(LibraryActionsTest, AFailedMenuImportSetsTheErrorAndChangesNothing) {
  ASSERT_TRUE(startEngine());
  const fs::path zip = outside.path() / "broken.zip";
  test::writeFile(zip, "not a zip");
  answers.push_back(zip);
  finish(library().importChapter());
  // A menu import delivers its failure through the studio's error and not in the outcome, so the
  // error is what the test waits for.
  ASSERT_TRUE(eventually([&] { return studio->error().has_value(); }));
  EXPECT_FALSE(studio->working());
  EXPECT_TRUE(studio->chapters().empty());
  EXPECT_EQ(studio->activity().back(), "Import failed: " + *studio->error());
}

// ---- Deletion and backup

TEST_F(LibraryActionsTest, DeletingTheSelectedChapterSelectsItsBook) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const auto bookID = listed(id).bookId;
  ASSERT_TRUE(bookID);
  // The preference is stored under a key that contains the chapter id, so it must be removed along
  // with the chapter or it would stay behind without an owner.
  const std::string aspects = "native.storyboard.aspects." + id;
  platform::UserDefaults::standard().set(aspects, "16:9");
  // This and the next lines plant state tied to the chapter: selected takes, a cast filter and an
  // edited storyboard draft. Each has to be gone after the deletion, so each needs a non-empty
  // starting value.
  studio->setSelectedTakeIDs({"take-1"});
  studio->setCastFilter(StudioModel::CastFilter{{"Ahab"}, {}, false, false});
  StoryboardDraft edited(id);
  edited.notes = "Wide shots only";
  // The second draft belongs to another chapter and is the control: deletion may remove only the
  // entry of the deleted chapter.
  studio->setStoryboardDrafts({{id, edited}, {"other-chapter", StoryboardDraft("other-chapter")}});
  const auto revision = studio->queueRevision();

  // Refused while something blocks.
  studio->setWorking(true);
  EXPECT_EQ(finish(library().deleteChapter(listed(id))).failure,
            "Finish the current import, export, keyframe, storyboard or render work first.");
  studio->setWorking(false);
  EXPECT_EQ(studio->chapters().size(), 1u);
  // A refused deletion must not have begun its clean-up, so the edited draft is still whole.
  EXPECT_EQ(studio->storyboardDraft(id), edited);

  auto deleted = finish(library().deleteChapter(listed(id)));
  ASSERT_FALSE(deleted.failure) << *deleted.failure;
  EXPECT_EQ(studio->selectedBookID(), bookID);
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_FALSE(studio->castFilter());
  EXPECT_FALSE(platform::UserDefaults::standard().value(aspects));
  EXPECT_FALSE(studio->storyboardDrafts().contains(id));
  EXPECT_TRUE(studio->storyboardDrafts().contains("other-chapter"));
  // Asking for a draft that is no longer stored gives a blank one, which is why the map is also
  // checked directly with contains().
  EXPECT_EQ(studio->storyboardDraft(id).notes, "");
  EXPECT_EQ(studio->activity().back(), "Deleted Chapter 1 and all of its content.");
  // Exactly one step, so code watching the revision sees the deletion as a single change.
  EXPECT_EQ(studio->queueRevision(), revision + 1);
  EXPECT_TRUE(studio->chapters().empty());
  EXPECT_FALSE(studio->working());
}

TEST_F(LibraryActionsTest, DeletingAnotherChapterKeepsTheSelection) {
  ASSERT_TRUE(startEngine());
  const std::string first = makeChapter("Chapter 1");
  studio->setSelectedBookID(listed(first).bookId);
  const std::string second = makeChapter("Chapter 2");
  // Take ids belong to the selected chapter, here the second one, so deleting the first must leave
  // them alone.
  studio->setSelectedTakeIDs({"take-1"});
  auto deleted = finish(library().deleteChapter(listed(first)));
  ASSERT_FALSE(deleted.failure) << *deleted.failure;
  EXPECT_EQ(studio->selectedChapterID(), second);
  EXPECT_FALSE(studio->selectedBookID());
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{"take-1"});
}

TEST_F(LibraryActionsTest, ABackUpWritesTheChapterArchive) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const fs::path zip = outside.path() / "Backup.zip";
  answers.push_back(zip);
  auto backedUp = finish(library().backUpChapter(listed(id)));
  ASSERT_FALSE(backedUp.failure) << *backedUp.failure;
  // The value is the chosen path, or an empty optional when the panel was cancelled, so cancelling
  // a backup is not a failure.
  EXPECT_EQ(*backedUp.value, std::optional<fs::path>(zip));
  EXPECT_TRUE(fs::exists(zip));
  // The backup line names the full path, while the export line gives only the file name.
  EXPECT_EQ(studio->activity().back(), "Backup saved to " + zip.string() + ".");
  EXPECT_EQ(studio->activity()[studio->activity().size() - 2], "Backing up Chapter 1\u2026");
  EXPECT_FALSE(studio->working());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().title, "Back Up Chapter Before Deleting");
  EXPECT_EQ(shown.front().suggestedName, "Chapter 1.zip");

  // While another blocking action runs, the panel comes first and then the refusal.
  studio->setWorking(true);
  // An answer is still needed although the backup will be refused: the working flag is looked at
  // only after the panel has been answered.
  answers.push_back(outside.path() / "Again.zip");
  EXPECT_EQ(finish(library().backUpChapter(listed(id))).failure, "Wait for the current operation to finish.");
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_FALSE(fs::exists(outside.path() / "Again.zip"));
  studio->setWorking(false);
}

// Each panel reports its answer under its own control id; a cancelled one changes nothing else.
TEST_F(LibraryActionsTest, CancelledPanelsOnlyReportTheirAnswer) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  struct Case {
    std::string control;
    std::function<void()> act;
  };
  const std::vector<Case> cases{
      {backupPanel, [&] { EXPECT_EQ(*finish(library().backUpChapter(listed(id))).value, std::nullopt); }},
      {exportPanel, [&] { finish(library().exportChapter(id)); }},
      {importPanel, [&] { finish(library().importChapter()); }},
  };
  for (const Case& panel : cases) {
    SCOPED_TRACE(panel.control);
    reports.clear();
    // Copies of the state before the action, so the comparisons below see any line or chapter that
    // a cancelled panel might add.
    const auto lines = studio->activity();
    const auto chapters = studio->chapters();
    answers.push_back(std::nullopt);
    panel.act();
    // Runs whatever the late answer may still have queued, so a delayed side effect would be
    // caught by the checks that follow.
    test::processPendingEvents();
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{panel.control, "cancel"}}));
    EXPECT_EQ(studio->activity(), lines);
    EXPECT_EQ(studio->chapters(), chapters);
    EXPECT_FALSE(studio->working());
    EXPECT_FALSE(library().chapterExport());
    EXPECT_FALSE(studio->error());
  }
}

// ---- Assets and working folders

TEST_F(LibraryActionsTest, SavingAnAssetDescription) {
  ASSERT_TRUE(startEngine());
  const std::string id = "bbbbbbbb-0000-4000-8000-000000000002";
  auto chapter = test::exportableChapter(id);
  chapter["references"] = nlohmann::json::array({{{"id", "ref-1"}, {"name", "Lantern"}, {"kind", "object"},
                                                  {"description", "A brass lamp."}}});
  // Saved straight through the engine, behind the studio's back, so the refresh that follows is
  // needed before the studio knows the chapter.
  save(*engine(), chapter, 0);
  finish(studio->session().refresh());
  // This snapshot is kept on purpose: it holds the description "A brass lamp." and is passed to
  // each save below.
  const auto listedAssets = assets(*engine(), id);
  ASSERT_EQ(listedAssets.size(), 1u);

  // Nothing happens without a selected chapter.
  finish(library().saveAsset(listedAssets.front(), "A whale-oil lantern."));
  EXPECT_EQ(assets(*engine(), id).front().description, "A brass lamp.");

  studio->setSelectedChapterID(id);
  finish(library().saveAsset(listedAssets.front(), "A whale-oil lantern."));
  EXPECT_EQ(studio->activity().back(), "Lantern description saved.");
  EXPECT_EQ(assets(*engine(), id).front().description, "A whale-oil lantern.");
  EXPECT_EQ(studio->totalTakes(), 2);
  EXPECT_FALSE(studio->error());

  // A description that changed meanwhile goes to the error; nothing is recorded.
  const auto lines = studio->activity();
  // The snapshot still says "A brass lamp." while the library now holds "A whale-oil lantern.", so
  // the save is refused as a conflict and does not overwrite the newer text.
  finish(library().saveAsset(listedAssets.front(), "Again."));
  ASSERT_TRUE(studio->error());
  EXPECT_EQ(*studio->error(), "This description changed. Refresh before saving.");
  EXPECT_EQ(studio->activity(), lines);
}

TEST_F(LibraryActionsTest, MovingABookFolderReportsProgressAndTheMoves) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const std::string bookID = *listed(id).bookId;
  const fs::path root = outside.path() / "Moby";
  fs::create_directories(root);

  // Planning only lists what would move. The migration below still finds one chapter to move, so
  // the plan did not carry it out.
  auto plan = finish(library().planBookFolder(bookID, root, NativeFolderTransfer::move));
  ASSERT_FALSE(plan.failure) << *plan.failure;
  EXPECT_EQ(plan.value->moves.size(), 1u);

  // Guards the list because the progress callback may be called from a thread other than the
  // test's. It is read without the lock only once the migration has finished.
  std::mutex lock;
  std::vector<std::string> progress;
  auto moved = finish(library().migrateBookFolder(bookID, root, NativeFolderTransfer::move,
                                                  [&](const std::string& line) {
                                                    std::lock_guard guard(lock);
                                                    progress.push_back(line);
                                                  }));
  ASSERT_FALSE(moved.failure) << *moved.failure;
  EXPECT_EQ(moved.value->moves.size(), 1u);
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_EQ(studio->activity().back(), "Working folder updated; 1 chapter folder(s) moved and verified.");
  EXPECT_FALSE(studio->working());
  // The added slash makes this a test for being inside the folder: with a root ending in "/Moby",
  // a path under "/Moby2" would pass without it.
  EXPECT_TRUE(chapterFolder(id).string().starts_with(root.string() + "/")) << chapterFolder(id);

  auto folders = finish(library().bookFolders(bookID));
  ASSERT_FALSE(folders.failure) << *folders.failure;
  EXPECT_EQ(folders.value->root, std::optional<std::string>(root.string()));
}

TEST_F(LibraryActionsTest, BookStylesOfferTheChaptersStylePicturesAndNeverFail) {
  // Unlike the other actions, this one answers with an empty list when there is no engine, so
  // callers need no failure path for it.
  EXPECT_TRUE(finish(library().bookStyles("some-book")).value->empty());  // no engine
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const std::string bookID = *listed(id).bookId;
  auto chapter = load(*engine(), id);
  chapter.project["references"] =
      nlohmann::json::array({{{"kind", "style"}, {"name", "Ink"}, {"description", "Black ink."}, {"file", "ink.png"}}});
  // Passes the revision that came with the loaded document, so the edit is saved against the
  // version it was based on.
  save(*engine(), chapter.project, chapter.revision);
  test::writeFile(chapterFolder(id) / "media" / "ink.png", "png");

  const auto styles = finish(library().bookStyles(bookID));
  ASSERT_FALSE(styles.failure) << *styles.failure;
  ASSERT_EQ(styles.value->size(), 1u);
  EXPECT_EQ(styles.value->front().id, id);
  ASSERT_EQ(styles.value->front().styles.size(), 1u);
  EXPECT_EQ(styles.value->front().styles.front().name, "Ink");
  // The document stores only "ink.png"; the offered style carries the full path inside the
  // chapter's media folder.
  EXPECT_EQ(styles.value->front().styles.front().file, chapterFolder(id) / "media" / "ink.png");
  EXPECT_TRUE(finish(library().bookStyles("")).value->empty());
  EXPECT_TRUE(finish(library().bookStyles("no-such-book")).value->empty());
}

// The selected take's video, keyframe and player point into the new folder after a move.
TEST_F(LibraryActionsTest, AFolderMoveShowsTheTakesMediaFromItsNewPlace) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const std::string bookID = *listed(id).bookId;
  // Holds the path before the move. It is used to check the starting state, then compared against
  // the newly asked folder at the end.
  const fs::path media = chapterFolder(id) / "media";
  fs::create_directories(media);
  test::writeFile(media / "render.mp4", "video");
  test::writeFile(media / "k1.png", "x");
  auto chapter = load(*engine(), id);
  // Two takes, of which only take-0 gets a render job and a keyframe. It is the one selected
  // below, so its media are the ones the move has to follow.
  chapter.project["shots"] = nlohmann::json::array({test::takeObject(0), test::takeObject(1)});
  chapter.project["renderJobs"] = nlohmann::json::array(
      {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "render.mp4"}}});
  chapter.project["keyframes"] = nlohmann::json::array({{{"id", "k1"}, {"shotId", "take-0"}, {"file", "k1.png"}}});
  save(*engine(), chapter.project, chapter.revision);
  ASSERT_FALSE(finish(studio->loadTakes()).failure);
  studio->setSelectedTakeID("take-0");
  ASSERT_FALSE(finish(studio->loadVideo()).failure);
  ASSERT_EQ(studio->videoURL(), std::optional(media / "render.mp4"));
  auto* before = dynamic_cast<test::FakeVideoPlayer*>(studio->player());
  ASSERT_TRUE(before);
  // Playing makes the old file actively in use when the folder moves, which is the harder case for
  // switching the player over.
  before->play();

  const fs::path root = outside.path() / "Moby";
  fs::create_directories(root);
  auto moved = finish(library().migrateBookFolder(bookID, root, NativeFolderTransfer::move, {}));
  ASSERT_FALSE(moved.failure) << *moved.failure;
  const fs::path movedMedia = chapterFolder(id) / "media";
  ASSERT_TRUE(movedMedia.string().starts_with(root.string() + "/")) << movedMedia;
  EXPECT_EQ(studio->videoURL(), std::optional(movedMedia / "render.mp4"));
  EXPECT_EQ(studio->keyframeURL(), std::optional(movedMedia / "k1.png"));
  // Fetched again instead of reusing `before`, since the move may have replaced the player and the
  // old pointer could then dangle.
  auto* after = dynamic_cast<test::FakeVideoPlayer*>(studio->player());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->loaded, movedMedia / "render.mp4");
  EXPECT_EQ(studio->takes().size(), 2u);
}

TEST_F(LibraryActionsTest, AFolderMoveIsRefusedWhileAnExportRuns) {
  ASSERT_TRUE(startEngine());
  const std::string id = makeChapter();
  const std::string bookID = *listed(id).bookId;
  const fs::path before = chapterFolder(id);
  const fs::path root = outside.path() / "Moby";
  fs::create_directories(root);

  // Tried at the moment the export has started.
  std::optional<Outcome<NativeFolderResult>> refused;
  // The move is attempted from inside the signal that announces the export, which hits the moment
  // when the export has started but has no result yet. Trying it after exportChapter returns could
  // come too late if the export is quick.
  QObject::connect(&library(), &LibraryActions::libraryRequestsChanged, [&] {
    const auto& running = library().chapterExport();
    // Skips signals after the first attempt, signals without an export, and the ones sent when the
    // export has already ended in a summary or failure.
    if (refused || !running || running->summary || running->failure) return;
    refused = finish(library().migrateBookFolder(bookID, root, NativeFolderTransfer::move, {}));
  });
  answers.push_back(outside.path() / "Chapter 1.zip");
  finish(library().exportChapter(id));
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure, "Finish the current import, export, keyframe or render first.");
  // The refusal must leave the folder where it was, and the last activity line shows that the
  // export itself still completed.
  EXPECT_EQ(chapterFolder(id), before);
  EXPECT_TRUE(fs::exists(before));
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Chapter 1.zip.");
}

// ---- A new user's first steps

TEST_F(LibraryActionsTest, ANewUserFillsAnEmptyLibrary) {
  ASSERT_TRUE(startEngine());
  // Remembers how many lines starting the engine left behind, so the final comparison covers only
  // the user's own steps.
  const std::size_t start = studio->activity().size();
  const std::string id = makeChapter();
  // An empty inner value means the rename was accepted.
  ASSERT_FALSE(finish(library().renameChapter(id, "Loomings")).value->has_value());

  answers.push_back(outside.path() / "Loomings.zip");
  finish(library().exportChapter());
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  ASSERT_TRUE(library().chapterExport() && library().chapterExport()->summary);
  library().clearChapterExport();

  // The chapter and its media sizes are recorded before the deletion, because afterwards neither
  // the list nor the folder can supply them.
  const Chapter exported = listed(id);
  const auto exportedMedia = mediaOf(chapterFolder(id));
  const fs::path backup = outside.path() / "Backup of Loomings.zip";
  answers.push_back(backup);
  auto backedUp = finish(library().backUpChapter(exported));
  ASSERT_FALSE(backedUp.failure) << *backedUp.failure;
  ASSERT_FALSE(finish(library().deleteChapter(exported)).failure);

  // Given the path directly, so no answer is queued for this import. It reads the backup, which
  // shows that a backup can be imported like an export.
  auto imported = finish(library().importChapter(backup, std::nullopt, std::nullopt));
  ASSERT_FALSE(imported.failure) << *imported.failure;
  ASSERT_EQ(studio->chapters().size(), 1u);
  const Chapter back = studio->chapters().front();
  EXPECT_EQ(back.chapter, "Loomings");
  EXPECT_EQ(back.shots, exported.shots);
  // Compares names and sizes, not contents, between the deleted chapter's media and the restored
  // one.
  EXPECT_EQ(mediaOf(chapterFolder(back.id)), exportedMedia);

  const std::vector<std::string> lines(studio->activity().begin() + static_cast<std::ptrdiff_t>(start),
                                       studio->activity().end());
  // The whole sequence is compared in order, so an extra, missing or reordered line in any step
  // fails here.
  const std::vector<std::string> expected{
      "Book \u201cMoby\u201d is ready. Add its first chapter.",
      "Chapter saved. Preparing script generation\u2026",
      "Chapter renamed to \u201cLoomings\u201d.",
      "Exporting Moby \u00b7 Loomings as a chapter ZIP\u2026",
      "Chapter exported to Loomings.zip.",
      "Backing up Loomings\u2026",
      "Backup saved to " + backup.string() + ".",
      "Deleted Loomings and all of its content.",
      "Importing Backup of Loomings.zip\u2026",
      "Chapter imported. Existing render jobs will not run automatically.",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(studio->error());
}

// ---- The panel seam's own dialog

TEST(FilePanelsTest, TheDefaultPanelIsAWindowModalDialogAnsweredLater) {
  test::TempDir folder;
  std::vector<std::pair<std::string, std::string>> reports;
  // An empty presenter makes the panels fall back on their own dialog; the report callback is
  // still supplied so the answers can be checked.
  FilePanels panels({}, [&](const std::string& control, const std::string& value) {
    reports.emplace_back(control, value);
  });
  struct Case {
    bool accept;
    std::string value;
  };
  for (const Case& answer : std::vector<Case>{{true, "confirm"}, {false, "cancel"}}) {
    SCOPED_TRACE(answer.value);
    reports.clear();
    auto out = std::make_shared<Outcome<std::optional<fs::path>>>();
    // Starts the question without waiting, since the test has to operate the dialog itself while
    // the answer is pending. The shared pointer keeps the outcome alive for the later callback.
    collect(panels.ask(FilePanel{FilePanel::Kind::save, "Export Chapter", "", "Chapter 1", exportPanel, true, {}, {}}), out);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(eventually([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* found = qobject_cast<QFileDialog*>(widget);
        // Matching on visibility and object name avoids picking up another dialog, such as a
        // hidden one left from the previous round.
        if (found && found->isVisible() && found->objectName() == exportPanel) dialog = found;
      }
      return dialog != nullptr;
    }));
    EXPECT_FALSE(out->done);  // opened, not run in a loop of its own
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle(), "Export Chapter");
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    if (answer.accept) {
      dialog->setDirectory(QString::fromStdString(folder.path().string()));
      dialog->selectFile(QString::fromStdString((folder.path() / "Chapter 1.zip").string()));
      // QFileDialog declares accept() as protected but QDialog has it public. The cast allows the
      // call, and as the function is virtual the file dialog's own version still runs.
      static_cast<QDialog*>(dialog)->accept();
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(eventually([&] { return out->done; }));
    // The outer value is set on a cancel too. It means the question was answered, and the inner
    // optional tells whether a file was chosen.
    ASSERT_TRUE(out->value);
    if (answer.accept) {
      ASSERT_TRUE(*out->value);
      EXPECT_EQ((*out->value)->filename(), "Chapter 1.zip");
    } else {
      EXPECT_FALSE(*out->value);
    }
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{exportPanel, answer.value}}));
  }
}

// The panel for several files: the chosen files in the dialog's order, none on cancel.
TEST(FilePanelsTest, TheSeveralFilesPanelAnswersEveryChosenFileOrNone) {
  test::TempDir folder;
  // The files must exist, because the dialog's mode accepts only existing files. The temporary
  // stream closes at the end of the statement, so the contents are written before the dialog
  // opens.
  for (const char* name : {"a.png", "b.webp"}) std::ofstream(folder.path() / name) << "x";
  std::vector<std::pair<std::string, std::string>> reports;
  FilePanels panels({}, [&](const std::string& control, const std::string& value) {
    reports.emplace_back(control, value);
  });
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    reports.clear();
    auto out = std::make_shared<Outcome<std::vector<fs::path>>>();
    FilePanel panel;
    panel.title = "Add Style References";
    panel.controlID = "c_535d353aa048ad96";
    panel.extensions = {"png", "webp"};
    panel.directory = folder.path().string();
    collect(panels.askFiles(panel), out);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(eventually([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* found = qobject_cast<QFileDialog*>(widget);
        if (found && found->isVisible() && found->objectName() == panel.controlID.c_str()) dialog = found;
      }
      return dialog != nullptr;
    }));
    EXPECT_FALSE(out->done);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    if (accept) {
      // Quoted names separated by a space are how Qt's file dialog takes several files in its name
      // field. They are relative, so they rely on the directory set in the panel above.
      dialog->selectFile("\"a.png\" \"b.webp\"");
      static_cast<QDialog*>(dialog)->accept();
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(eventually([&] { return out->done; }));
    // A cancel also yields a value here, an empty list, so `expected` is empty for that round and
    // no separate check is needed.
    ASSERT_TRUE(out->value);
    std::vector<std::string> names;
    for (const auto& file : *out->value) names.push_back(file.filename().string());
    const std::vector<std::string> expected =
        accept ? std::vector<std::string>{"a.png", "b.webp"} : std::vector<std::string>{};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{
                           {"c_535d353aa048ad96", accept ? "confirm" : "cancel"}}));
  }
}

}  // namespace
}  // namespace vb

/*
 * Runs the library's actions as coroutines: an action takes the engine from the session, hands a
 * function to `awaitEngine` with a worker pool, and applies the result to `studio_` once it
 * resumes. A result is tested for `dropped` before `ok()`, because after a drop this object is
 * gone. Creating and importing refresh the session before they select the new item. Actions that
 * must not overlap raise the working flag before the engine call and lower it when they end. Menu
 * export and import hand over to a further coroutine that is not awaited.
 */
#include "Vellumbright/StudioModel/LibraryActions.hpp"

#include <QPointer>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Archives/ChapterArchive.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Archives/ChapterImport.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

const char* const startFirst = "Start the engine first.";
const char* const waitFirst = "Wait for the current operation to finish.";

// Removes leading and trailing white space and line breaks.
std::string trimmedName(const std::string& text) {
  const char* const space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // Text of nothing but white space ends here; `substr` would throw for a start of `npos`.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(space);
  // For "  Act 1 \n", `first` is 2 and `last` is 6, so 5 characters remain: "Act 1".
  return text.substr(first, last - first + 1);
}

std::string fileName(const std::filesystem::path& path) { return path.filename().string(); }

// The engine calls below with default arguments, as plain functions for `awaitEngine`.
void deleteChapterNow(NativeEngine& engine, const std::string& chapterID) { deleteChapter(engine, chapterID); }

// Accepts an empty `progress` by putting a function that does nothing in its place, since calling
// an empty `std::function` throws.
NativeFolderResult migrateNow(NativeEngine& engine, const std::string& bookID,
                              const std::optional<std::filesystem::path>& root, const NativeFolderTransfer& transfer,
                              const std::function<void(const std::string&)>& progress) {
  if (progress) return migrateBookFolder(engine, bookID, root, transfer, progress);
  return migrateBookFolder(engine, bookID, root, transfer, [](const std::string&) {});
}

NativeFolderPlan planNow(NativeEngine& engine, const std::string& bookID,
                         const std::optional<std::filesystem::path>& root, const NativeFolderTransfer& transfer) {
  return planBookFolder(engine, bookID, root, transfer);
}

std::vector<NativeChapterStyles> stylesNow(NativeEngine& engine, const std::string& bookID) {
  return bookStyles(engine, bookID);
}

NativeChapterExportSummary exportNow(NativeEngine& engine, const std::string& chapterID,
                                     const std::filesystem::path& to) {
  return exportChapter(engine, chapterID, to);
}

std::string importNow(NativeEngine& engine, const std::filesystem::path& from, const std::optional<std::string>& bookID,
                      const std::optional<std::string>& bookTitle) {
  return importChapter(engine, from, bookID, bookTitle);
}

// Falls back to a general sentence, so the caller gets something to show even when the result
// carries no failure.
[[noreturn]] void throwFailure(const std::optional<CallFailure>& failure) {
  throw NativeFailure(failure ? failure->message : std::string("The engine operation failed."));
}

// The body of a call that was dropped: the controller went while the engine worked.
[[noreturn]] void throwDropped() { throw NativeFailure("The studio closed before the operation finished."); }

}  // namespace

LibraryActions::LibraryActions(StudioModel& studio, std::function<std::string()> uuid, FilePanels panels)
    : studio_(studio), uuid_(std::move(uuid)), panels_(std::move(panels)) {}

LibraryActions::~LibraryActions() = default;

void LibraryActions::clearNewChapter() {
  if (!newChapter_) return;
  newChapter_.reset();
  emit libraryRequestsChanged();
}

void LibraryActions::clearChapterExport() {
  if (!chapterExport_) return;
  chapterExport_.reset();
  emit libraryRequestsChanged();
}

// Compares the whole state, `id` included, so setting an equal state again sends no signal.
void LibraryActions::setChapterExport(std::optional<ChapterExport> state) {
  if (chapterExport_ == state) return;
  chapterExport_ = std::move(state);
  emit libraryRequestsChanged();
}

// Tests the connection as well as the pointer, since either can fail alone. The returned shared
// pointer keeps the engine alive across the caller's waits. In a coroutine the exception is stored
// in the task and reaches whoever awaits it.
std::shared_ptr<NativeEngine> LibraryActions::connectedEngineOrThrow() const {
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) throw NativeFailure(startFirst);
  return engine;
}

// Shared by the blocking actions: a library lost while one ran is stopped once it is over.
void LibraryActions::endWork() {
  studio_.setWorking(false);
  if (studio_.session().connectionLost()) studio_.session().stop();
}

// ---- Books and chapters

void LibraryActions::addChapter(std::optional<std::string> bookID) {
  if (!studio_.session().engine() || !studio_.isConnected()) return;
  // The fresh id makes two requests for the same book compare unequal. A request still standing is
  // replaced.
  newChapter_ = NewChapterRequest{uuid_(), std::move(bookID)};
  emit libraryRequestsChanged();
}

// Neither tests nor raises the working flag, so a book can be made while a longer operation runs.
QCoro::Task<> LibraryActions::createBook(std::string title) {
  auto engine = connectedEngineOrThrow();
  // Turns null when this object is destroyed. `studio_` is reached through `this`, so `self` is
  // tested after the refresh, a wait that has no `dropped` result to tell of the loss.
  QPointer<LibraryActions> self(this);
  // The `vb::` is needed: inside the class the plain name finds the member function of the same
  // name.
  auto made = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::createBook, title);
  if (made.dropped) throwDropped();
  if (!made.ok()) throwFailure(made.failure);
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) throwDropped();
  // A new book has no chapter to select, so the chapter selection is emptied and the book selected
  // instead.
  studio_.setSelectedChapterID(std::nullopt);
  studio_.setSelectedBookID(made.value->id);
  studio_.record("Book \u201c" + made.value->title + "\u201d is ready. Add its first chapter.");
}

QCoro::Task<> LibraryActions::createChapter(NativeChapterDraft draft) {
  auto engine = connectedEngineOrThrow();
  if (studio_.working()) throw NativeFailure(waitFirst);
  // No wait lies between the test above and this line, so no other main-thread action can slip in
  // between them.
  studio_.setWorking(true);
  QPointer<LibraryActions> self(this);
  auto made = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::createChapter, draft);
  // The flag is not lowered here, because `studio_` can't be reached through an object that is
  // gone.
  if (made.dropped) throwDropped();
  if (!made.ok()) {
    endWork();
    throwFailure(made.failure);
  }
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) throwDropped();
  // The reverse of `createBook`: the book selection gives way to the chapter's.
  studio_.setSelectedBookID(std::nullopt);
  studio_.setSelectedChapterID(*made.value);
  studio_.record("Chapter saved. Preparing script generation\u2026");
  // Set while the working flag is still up; `endWork` comes last.
  studio_.setPendingScriptChapter(*made.value);
  endWork();
}

// Hands a refusal back as text instead of throwing. A drop returns none, just as success does,
// since the controller that asked is gone.
QCoro::Task<std::optional<std::string>> LibraryActions::renameChapter(std::string chapterID, std::string name) {
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) co_return std::string(startFirst);
  QPointer<LibraryActions> self(this);
  auto renamed = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::renameChapter, chapterID, name);
  if (renamed.dropped) co_return std::nullopt;
  if (!renamed.ok()) co_return renamed.failure->message;
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) co_return std::nullopt;
  // The engine received the name as typed; trimming here affects the message alone.
  studio_.record("Chapter renamed to \u201c" + trimmedName(name) + "\u201d.");
  co_return std::nullopt;
}

// ---- A book's working folder

QCoro::Task<NativeBookFolders> LibraryActions::bookFolders(std::string bookID) {
  auto engine = connectedEngineOrThrow();
  auto folders = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::bookFolders, bookID);
  if (folders.dropped) throwDropped();
  if (!folders.ok()) throwFailure(folders.failure);
  co_return std::move(*folders.value);
}

// An empty `bookID` or a missing connection gives an empty list without asking the engine.
QCoro::Task<std::vector<NativeChapterStyles>> LibraryActions::bookStyles(std::string bookID) {
  auto engine = studio_.session().engine();
  if (bookID.empty() || !engine || !studio_.isConnected()) co_return {};
  auto styles = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &stylesNow, bookID);
  // A failure only means there is nothing to offer.
  if (styles.dropped || !styles.ok()) co_return {};
  co_return std::move(*styles.value);
}

// Takes the same `root` and `transfer` as `migrateBookFolder` but runs as a short call, without
// the working flag and without releasing the player.
QCoro::Task<NativeFolderPlan> LibraryActions::planBookFolder(std::string bookID,
                                                             std::optional<std::filesystem::path> root,
                                                             NativeFolderTransfer transfer) {
  auto engine = connectedEngineOrThrow();
  auto plan = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &planNow, bookID, root, transfer);
  if (plan.dropped) throwDropped();
  if (!plan.ok()) throwFailure(plan.failure);
  co_return std::move(*plan.value);
}

QCoro::Task<NativeFolderResult> LibraryActions::migrateBookFolder(std::string bookID,
                                                                  std::optional<std::filesystem::path> root,
                                                                  NativeFolderTransfer transfer,
                                                                  std::function<void(const std::string&)> progress) {
  auto engine = connectedEngineOrThrow();
  // Batches that write into chapter folders count here as well: their files would land in the
  // folder being moved away.
  if (studio_.busy()) throw NativeFailure("Finish the current import, export, keyframe or render first.");
  studio_.setWorking(true);
  // The player holds a chapter's video open, whichever book moves.
  studio_.releasePlayer();
  QPointer<LibraryActions> self(this);
  // Runs on the long-job pool, and `progress` is called there, so it must not touch main-thread
  // state directly.
  auto moved =
      co_await awaitEngine(this, studio_.pools().longJobs, engine, &migrateNow, bookID, root, transfer, progress);
  if (moved.dropped) throwDropped();
  if (!moved.ok()) {
    endWork();
    throwFailure(moved.failure);
  }
  // Three folders with a transfer other than `move` give "Working folder updated; 3 chapter
  // folder(s) copied and verified."
  studio_.record("Working folder updated; " + std::to_string(moved.value->moves.size()) + " chapter folder(s) " +
                 (transfer == NativeFolderTransfer::move ? "moved" : "copied") + " and verified.");
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  // The refresh and the reload below are separate waits, and this object can go during either, so
  // `self` is tested after both.
  if (!self) throwDropped();
  // Take media paths point into the old folders until the open window is read again.
  auto& takeWindow = studio_.takeWindow();
  auto reload = takeWindow.reloadWindowScenesAndVideo();
  co_await reload;
  if (!self) throwDropped();
  // Lowered after the reload, so actions that test the flag stay shut out while the window still
  // holds old paths.
  endWork();
  co_return std::move(*moved.value);
}

// ---- Whole chapters

QCoro::Task<NativeChapterDeletionSummary> LibraryActions::chapterDeletionSummary(std::string chapterID) {
  auto engine = connectedEngineOrThrow();
  auto summary =
      co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::chapterDeletionSummary, chapterID);
  if (summary.dropped) throwDropped();
  if (!summary.ok()) throwFailure(summary.failure);
  co_return std::move(*summary.value);
}

// Looks for the engine before the panel opens but tests the working flag after it closes, since
// another action can start while the user is choosing.
QCoro::Task<std::optional<std::filesystem::path>> LibraryActions::backUpChapter(Chapter chapter) {
  auto engine = connectedEngineOrThrow();
  QPointer<LibraryActions> self(this);
  FilePanel panel{FilePanel::Kind::save, "Back Up Chapter Before Deleting", "",
                  NativeArchive::chapterFileName(chapter.chapter), "c_de93c660b88bbe68", true, {}, {}};
  auto asking = panels_.ask(panel);
  auto chosen = co_await asking;
  // A cancelled panel and a controller that has gone both end as none, before anything is written
  // or recorded.
  if (!self || !chosen) co_return std::nullopt;
  if (studio_.working()) throw NativeFailure(waitFirst);
  studio_.setWorking(true);
  studio_.record("Backing up " + chapter.chapter + "\u2026");
  const std::filesystem::path to = *chosen;
  auto written = co_await awaitEngine(this, studio_.pools().longJobs, engine, &exportNow, chapter.id, to);
  if (written.dropped) throwDropped();
  if (!written.ok()) {
    studio_.setWorking(false);
    throwFailure(written.failure);
  }
  studio_.record("Backup saved to " + to.string() + ".");
  studio_.setWorking(false);
  co_return to;
}

// Does its work in a fixed order: release the player, delete in the engine, clear what the studio
// keeps for the chapter, then refresh. A refusal by the engine leaves drafts, settings and
// selection untouched.
QCoro::Task<> LibraryActions::deleteChapter(Chapter chapter) {
  auto engine = connectedEngineOrThrow();
  if (studio_.busy()) throw NativeFailure("Finish the current import, export, keyframe, storyboard or render work first.");
  studio_.setWorking(true);
  // Done before the engine call, as the player can hold the chapter's video open. Another
  // chapter's playback goes on.
  if (studio_.selectedChapterID() == chapter.id) studio_.releasePlayer();
  QPointer<LibraryActions> self(this);
  auto deleted = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &deleteChapterNow, chapter.id);
  if (deleted.dropped) throwDropped();
  if (!deleted.ok()) {
    endWork();
    throwFailure(deleted.failure);
  }
  // The drafts are copied, changed and set back as a whole; without a draft for this chapter the
  // setter is not called.
  if (studio_.storyboardDrafts().contains(chapter.id)) {
    auto drafts = studio_.storyboardDrafts();
    drafts.erase(chapter.id);
    studio_.setStoryboardDrafts(std::move(drafts));
  }
  // An exception let through here would report a finished deletion as failed and skip `endWork`,
  // leaving the working flag up.
  try {
    platform::UserDefaults::standard().remove(storyboardAspectsKey(chapter.id));
  } catch (...) {
    // A settings file that cannot be written keeps a key nobody reads any more.
  }
  // Asked again rather than remembered from above, because the user may have selected another
  // chapter during the engine call; that selection is then kept.
  if (studio_.selectedChapterID() == chapter.id) {
    studio_.setSelectedTakeIDs({});
    studio_.setCastFilter(std::nullopt);
    if (studio_.filteredTakes()) studio_.setFilteredTakes(std::nullopt);
    studio_.setSelectedChapterID(std::nullopt);
    // Falls back to the chapter's book; without a `bookId` the book selection stays as it is.
    if (chapter.bookId) studio_.setSelectedBookID(chapter.bookId);
  }
  studio_.record("Deleted " + chapter.chapter + " and all of its content.");
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) throwDropped();
  studio_.raiseQueueRevision();
  endWork();
}

// Returns silently without an engine, without a chapter, or while other work runs. A given
// `chapterID` goes before the selected chapter.
QCoro::Task<> LibraryActions::exportChapter(std::optional<std::string> chapterID) {
  auto engine = studio_.session().engine();
  if (!engine) co_return;
  const auto id = chapterID ? chapterID : studio_.selectedChapterID();
  if (!id || studio_.working()) co_return;
  std::string label;
  std::string name;
  for (const auto& chapter : studio_.chapters()) {
    if (chapter.id == *id) {
      label = chapter.title + " \u00b7 " + chapter.chapter;
      name = chapter.chapter;
    }
  }
  // A match puts at least the separator into `label`, so an empty one means the id is not in the
  // list.
  if (label.empty()) {
    const auto selected = studio_.selectedChapter();
    label = selected ? selected->chapter : "Chapter";
    name = "Chapter";
  }
  QPointer<LibraryActions> self(this);
  FilePanel panel{FilePanel::Kind::save, "Export Chapter",
                  "Saves the chapter as it is now: audio, takes, characters, objects, selected keyframes and each "
                  "take\u2019s primary video.",
                  NativeArchive::chapterFileName(name), "c_b1f29fb0ff3f776d", true, {}, {}};
  auto asking = panels_.ask(panel);
  auto chosen = co_await asking;
  if (!self || !chosen) co_return;
  studio_.setWorking(true);
  // Published before the export starts, with neither summary nor failure, which the sheet reads as
  // running.
  chapterExport_ = ChapterExport{uuid_(), label, *chosen, std::nullopt, std::nullopt};
  emit libraryRequestsChanged();
  studio_.record("Exporting " + label + " as a chapter ZIP\u2026");
  // Not awaited, so this action ends while the export goes on. The arguments are taken by value
  // and live in the other coroutine's frame.
  runExport(engine, *id, *chosen);
}

// Nobody awaits this task, so a failure is written to the sheet's state and the record instead of
// being thrown.
QCoro::Task<> LibraryActions::runExport(std::shared_ptr<NativeEngine> engine, std::string chapterID,
                                        std::filesystem::path to) {
  auto written = co_await awaitEngine(this, studio_.pools().longJobs, engine, &exportNow, chapterID, to);
  if (written.dropped) co_return;
  if (written.ok()) {
    // The sheet may have been cleared meanwhile; the outcome is then just recorded. The state is
    // changed in place, so the signal is sent by hand.
    if (chapterExport_) {
      chapterExport_->summary = *written.value;
      emit libraryRequestsChanged();
    }
    studio_.record("Chapter exported to " + fileName(to) + ".");
  } else {
    if (chapterExport_) {
      chapterExport_->failure = written.failure->message;
      emit libraryRequestsChanged();
    }
    studio_.record("Chapter export needs attention: " + written.failure->message);
  }
  endWork();
}

QCoro::Task<> LibraryActions::importChapter() {
  // The connection itself is tested later, in the overload that takes a path.
  if (!studio_.session().engine() || studio_.working()) co_return;
  QPointer<LibraryActions> self(this);
  FilePanel panel{FilePanel::Kind::open, "Import Chapter",
                  "Choose a chapter export (.zip) from Vellumbright for Linux or the web app.", "",
                  "c_191d2300c461fc86", true, {}, {}};
  auto asking = panels_.ask(panel);
  auto chosen = co_await asking;
  if (!self || !chosen) co_return;
  runMenuImport(*chosen);
}

// Stands between the menu action and the throwing overload: nobody awaits this task, so an
// exception must be caught here to reach the user.
QCoro::Task<> LibraryActions::runMenuImport(std::filesystem::path from) {
  QPointer<LibraryActions> self(this);
  std::optional<std::string> failure;
  try {
    auto importing = importChapter(from, std::nullopt, std::nullopt);
    co_await importing;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The failure may be the drop itself, in which case `self` is null and there is no studio to
  // tell.
  if (self && failure) studio_.setError(*failure);
}

// Raises the flag before recording the start. A failed import is recorded and also thrown, so the
// caller can show it too.
QCoro::Task<> LibraryActions::importChapter(std::filesystem::path from, std::optional<std::string> bookID,
                                            std::optional<std::string> bookTitle) {
  auto engine = connectedEngineOrThrow();
  if (studio_.working()) throw NativeFailure(waitFirst);
  studio_.setWorking(true);
  studio_.record("Importing " + fileName(from) + "\u2026");
  QPointer<LibraryActions> self(this);
  auto imported = co_await awaitEngine(this, studio_.pools().longJobs, engine, &importNow, from, bookID, bookTitle);
  if (imported.dropped) throwDropped();
  if (!imported.ok()) {
    studio_.record("Import failed: " + imported.failure->message);
    endWork();
    throwFailure(imported.failure);
  }
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) throwDropped();
  // As after `createChapter`, the chapter takes over from the book selection once the refresh is
  // done.
  studio_.setSelectedBookID(std::nullopt);
  studio_.setSelectedChapterID(*imported.value);
  studio_.record("Chapter imported. Existing render jobs will not run automatically.");
  endWork();
}

// ---- Assets

QCoro::Task<bool> LibraryActions::saveAsset(NativeAsset asset, std::string description) {
  auto engine = studio_.session().engine();
  // Read once before the wait, so the description goes to the chapter selected at the call even if
  // the selection changes meanwhile.
  const auto chapterID = studio_.selectedChapterID();
  if (!engine || !chapterID) co_return false;
  QPointer<LibraryActions> self(this);
  const std::string chapter = *chapterID;
  auto saved = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &vb::editAsset, chapter, asset,
                                    description);
  if (saved.dropped) co_return false;
  // An engine failure goes to the studio's error and gives false; it is not thrown.
  if (!saved.ok()) {
    studio_.setError(saved.failure->message);
    co_return false;
  }
  studio_.record(asset.name + " description saved.");
  auto loading = studio_.loadTakes();
  co_await loading;
  // The reload has no say in the result, since the description was stored before it began.
  co_return true;
}

}  // namespace vb

/*
 * Runs the timeline's take commands as coroutines over the model: review, primary choice, locking,
 * deletion with undo, and copying videos out. Commands that change takes read what they need from
 * the model, claim the busy flag with begin(), await the work, then show a failure or reload the
 * page, and release the flag with end(). Each deletion pushes a batch, which undoDelete() takes
 * back newest first. The object may be destroyed during a wait, so a QPointer made beforehand is
 * checked before members are used again. Export claims the flag only once a folder is chosen;
 * download never claims it.
 */
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <fmt/format.h>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

namespace vb {

namespace fs = std::filesystem;

namespace {

constexpr const char* exportPanelControl = "c_d8cf087d43f26562";
constexpr const char* savePanelControl = "c_de87ae5d3bdbd703";
constexpr const char* needsRender = "Every selected take must have a rendered video before export.";

// The returned function keeps the bare pointer, so `view` must outlive it; the string literals
// passed in the constructor do.
FilePanels::Reporter panelReporter(const char* view) {
  return [view](const std::string& controlID, const std::string& value) {
    VellumbrightAnalytics::record("respond_to_native_dialog", view, controlID, "native_dialog", value);
  };
}

// The export's folder panel confirms with its own title ("Export Videos"); other panels are the
// studio's.
void presentPanel(const FilePanel& panel, FilePanels::Answer answer) {
  if (panel.kind != FilePanel::Kind::folder) {
    presentFileDialog(panel, std::move(answer));
    return;
  }
  auto* dialog = new QFileDialog(QApplication::activeWindow(), QString::fromStdString(panel.title));
  dialog->setObjectName(QString::fromStdString(panel.controlID));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(panel.title));
  // finished comes for both accepting and cancelling, so the waiting caller gets its answer either
  // way. The result is tested as well as the list, because a cancelled dialog can still have a
  // selected folder.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
    const auto files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty()) {
      answer(std::nullopt);
    } else {
      answer(fs::path(files.front().toStdString()));
    }
  });
  // open() returns at once, and the answer arrives later through the handler above, which
  // therefore has to be connected first.
  dialog->open();
}

// The primary render and, on a take whose voice is muted, a new mix of the render it now shows:
// the engine chooses, the remix only follows and reports nothing.
void choosePrimary(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                   const std::optional<std::string>& renderID, const std::optional<std::string>& remix) {
  // If this throws, the remix below is not started, so a refused choice leaves the mix alone.
  setPrimaryTimelineRender(engine, chapterID, takeID, renderID);
  if (remix) muteFinishedRender(engine, chapterID, *remix);
}

void lockTake(NativeEngine& engine, const std::string& chapterID, const Take& take, bool locked) {
  setTakeLocked(engine, chapterID, take, locked);
}

void reviewTakes(NativeEngine& engine, const std::string& chapterID, const std::set<std::string>& takeIDs) {
  reviewTimelineRenders(engine, chapterID, takeIDs);
}

}  // namespace

// Numbers {7} give "Deleted take 7." with "it"; {7, 9} give "Deleted 2 takes." with "them".
std::string deletedNotice(const std::vector<std::int64_t>& numbers) {
  const bool one = numbers.size() == 1;
  const std::string what = one ? "take " + std::to_string(numbers.front()) : std::to_string(numbers.size()) + " takes";
  const char* pronoun = one ? "it" : "them";
  return "Deleted " + what + ". Choose Undo Delete (Ctrl+Z) to restore " + pronoun + ", or find " + pronoun +
         " in the Trash.";
}

// Pads the number to at least three digits so that names sort in take order: 7, "ab" and "mp4"
// give "007-ab.mp4", while 1234 keeps its four digits.
std::string exportedName(std::int64_t number, const std::string& takeID, const std::string& extension) {
  return fmt::format("{:03d}-{}.{}", number, takeID, extension);
}

fs::path copyTakeVideos(const fs::path& parent, const std::string& folderName,
                        const std::vector<std::pair<fs::path, std::string>>& files) {
  const fs::path folder = parent / folderName;
  std::error_code error;
  // create_directory also returns false, without an error, when the directory is already there.
  // The two cases are told apart so that an existing folder is refused and never filled or
  // removed.
  if (!fs::create_directory(folder, error)) {
    if (error) throw fs::filesystem_error("Could not make the export folder", folder, error);
    throw NativeFailure("The export folder " + folder.string() + " already exists.");
  }
  try {
    // copy_file without options refuses an existing target, so two entries with the same name fail
    // the whole export and neither overwrites the other.
    for (const auto& [source, name] : files) fs::copy_file(source, folder / name);
  } catch (...) {
    std::error_code ignored;
    // The folder was made by this call, so removing it whole discards only this export's partial
    // copies. The error_code overload keeps a failed cleanup from replacing the exception rethrown
    // below.
    fs::remove_all(folder, ignored);
    throw;
  }
  return folder;
}

// The panels read the member services_, since the parameter has been moved from by then; services_
// must therefore stay declared before them. Only the export panel falls back to presentPanel;
// savePanels_ receives the presenter as it is, even when empty.
TimelineTakeOperations::TimelineTakeOperations(NativeTimelineModel& model, TimelineOperationServices services)
    : QObject(&model),
      model_(model),
      services_(std::move(services)),
      exportPanels_(services_.presenter ? services_.presenter : FilePanels::Presenter(presentPanel),
                    panelReporter("native_timeline_model")),
      savePanels_(services_.presenter, panelReporter("native_timeline_view")) {
  // Without a pool of their own, file copies share the one used for engine calls.
  if (!services_.copying) services_.copying = services_.pool;
  if (!services_.reveal) services_.reveal = revealInFileManager;
  if (!services_.uuid) services_.uuid = platform::Uuid::make;
}

TimelineTakeOperations::~TimelineTakeOperations() = default;

// ---- Selection

void TimelineTakeOperations::select(int index, Qt::KeyboardModifiers modifiers) { model_.select(index, modifiers); }

// A selection wins over the current take, which counts only when nothing is selected. The result
// follows page order, not the order of selecting, and leaves out selected ids that the page does
// not hold. It holds copies, so it stays valid when the model reloads.
std::vector<NativeTimelineTake> TimelineTakeOperations::deletionTargets() const {
  std::vector<NativeTimelineTake> targets;
  const auto& selection = model_.selection();
  if (selection.empty()) {
    if (const auto* current = model_.selected()) targets.push_back(*current);
    return targets;
  }
  for (const auto& item : model_.items()) {
    if (selection.count(item.take.id)) targets.push_back(item);
  }
  return targets;
}

// ---- The busy frame

bool TimelineTakeOperations::begin() {
  // Refuses a second command while one runs. After true, the command must reach end() on its own
  // failure and success paths, or later ones will be refused.
  if (model_.busy()) return false;
  model_.setBusy(true);
  model_.pause();
  return true;
}

void TimelineTakeOperations::end() { model_.setBusy(false); }

// Finishes a command begun with begin(): it releases the busy flag itself, so callers must not
// call end() after it.
QCoro::Task<> TimelineTakeOperations::settle(std::optional<CallFailure> failure) {
  // A refusal changed nothing, so only its message shows; a change reloads the page first.
  if (failure) {
    model_.setMessage(failure->message);
  } else {
    QPointer<TimelineTakeOperations> self(this);
    auto loading = model_.load(std::nullopt, std::nullopt);
    co_await loading;
    if (!self) co_return;
  }
  end();
}

QCoro::Task<> TimelineTakeOperations::review(std::set<std::string> takeIDs) {
  if (!begin()) co_return;
  QPointer<TimelineTakeOperations> self(this);
  auto reviewing = awaitEngine(this, services_.pool, model_.engine(), &reviewTakes, model_.chapterID(), takeIDs);
  auto reply = co_await reviewing;
  if (reply.dropped || !self) co_return;
  auto settling = settle(reply.failure);
  co_await settling;
}

QCoro::Task<> TimelineTakeOperations::setPrimary() {
  const auto* current = model_.selected();
  const auto version = model_.currentVersion();
  if (!current || !version) co_return;
  // Copied out before the first wait, because `current` points into the model and may not survive
  // a reload.
  const std::string takeID = current->take.id;
  const bool muted = current->take.voiceMuted.value_or(false);
  // "latest" passes no render id, whereas a particular rendition passes its own. The remix needs a
  // real id in both cases: on a muted take showing version r9 under "latest", renderID is empty
  // and remix is r9; with r4 picked, both are r4.
  const std::optional<std::string> renderID =
      model_.renditionID() == "latest" ? std::nullopt : std::optional<std::string>(version->id);
  const std::optional<std::string> remix = muted ? std::optional<std::string>(renderID.value_or(version->id)) : std::nullopt;
  if (!begin()) co_return;
  QPointer<TimelineTakeOperations> self(this);
  auto choosing =
      awaitEngine(this, services_.pool, model_.engine(), &choosePrimary, model_.chapterID(), takeID, renderID, remix);
  auto reply = co_await choosing;
  if (reply.dropped || !self) co_return;
  auto settling = settle(reply.failure);
  co_await settling;
}

QCoro::Task<> TimelineTakeOperations::toggleLock() {
  const auto* current = model_.selected();
  if (!current) co_return;
  const Take take = current->take;
  // A take with no lock value counts as unlocked, so its first toggle locks it.
  const bool locked = !take.renderLocked.value_or(false);
  if (!begin()) co_return;
  QPointer<TimelineTakeOperations> self(this);
  auto locking = awaitEngine(this, services_.pool, model_.engine(), &lockTake, model_.chapterID(), take, locked);
  auto reply = co_await locking;
  if (reply.dropped || !self) co_return;
  auto settling = settle(reply.failure);
  co_await settling;
}

QCoro::Task<> TimelineTakeOperations::deleteTargets(TakeChange trash) {
  const auto targets = deletionTargets();
  if (targets.empty() || !trash) co_return;
  std::vector<std::string> ids;
  std::vector<std::int64_t> numbers;
  for (const auto& target : targets) {
    ids.push_back(target.take.id);
    numbers.push_back(target.take.number);
  }
  // Safe to dereference because an empty target list has already returned.
  const std::int64_t highest = *std::max_element(numbers.begin(), numbers.end());
  const auto deleted = [&](const NativeTimelineTake& item) {
    return std::find(ids.begin(), ids.end(), item.take.id) != ids.end();
  };
  // Picks the take to show afterwards, while the deleted ones are still on the page: the first
  // survivor numbered above the highest deleted, otherwise the last survivor. With takes 1 to 5,
  // deleting 2 and 4 shows 5, and deleting 4 and 5 shows 3. Deleting the whole page leaves it
  // empty.
  std::optional<std::int64_t> shownNext;
  for (const auto& item : model_.items()) {
    if (!deleted(item) && item.take.number > highest) {
      shownNext = item.take.number;
      break;
    }
  }
  if (!shownNext) {
    const auto& items = model_.items();
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      if (!deleted(*item)) {
        shownNext = item->take.number;
        break;
      }
    }
  }
  if (!begin()) co_return;

  QPointer<TimelineTakeOperations> self(this);
  std::optional<std::string> failure;
  try {
    auto moving = trash(ids);
    co_await moving;
  } catch (const std::exception& error) {
    // Only the text is kept here, since the model may be touched only after the check of `self`
    // below.
    failure = error.what();
  }
  if (!self) co_return;
  if (failure) {
    model_.setMessage(failure);
    end();
    co_return;
  }
  // Recorded only after the move succeeded, so a failed deletion leaves nothing to undo. The
  // lowest number is kept as the place undo returns to: deleting 4 and 2 stores 2.
  deletedBatches_.push_back({ids, *std::min_element(numbers.begin(), numbers.end())});
  emit changed();
  std::set<std::string> selection = model_.selection();
  // Takes the deleted ids out of the selection before the reload, so a later command cannot target
  // them; other selected ids stay.
  for (const auto& id : ids) selection.erase(id);
  model_.setSelection(std::move(selection));
  auto loading = model_.load(std::nullopt, shownNext);
  co_await loading;
  if (!self) co_return;
  model_.setMessage(deletedNotice(numbers));
  end();
}

QCoro::Task<> TimelineTakeOperations::undoDelete(TakeChange restore) {
  if (deletedBatches_.empty() || !restore) co_return;
  // A copy, because the batch is still needed after pop_back() below. It stays on the stack until
  // the restore succeeds, so a failed undo can be tried again.
  const TimelineDeletedBatch batch = deletedBatches_.back();
  if (!begin()) co_return;

  QPointer<TimelineTakeOperations> self(this);
  std::optional<std::string> failure;
  try {
    auto restoring = restore(batch.ids);
    co_await restoring;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!self) co_return;
  if (failure) {
    model_.setMessage(failure);
    end();
    co_return;
  }
  // Another undo could not have run meanwhile (busy), so the newest batch is still this one.
  deletedBatches_.pop_back();
  emit changed();
  auto loading = model_.load(std::nullopt, batch.firstNumber);
  co_await loading;
  if (!self) co_return;
  // Selects the restored takes that the loaded page holds. The message below counts the whole
  // batch, so it can name more takes than are selected.
  std::set<std::string> selection;
  for (const auto& item : model_.items()) {
    if (std::find(batch.ids.begin(), batch.ids.end(), item.take.id) != batch.ids.end()) selection.insert(item.take.id);
  }
  model_.setSelection(std::move(selection));
  const std::size_t count = batch.ids.size();
  model_.setMessage("Restored " + std::to_string(count) + " take" + (count == 1 ? "" : "s") + ".");
  end();
}

// ---- Files

QCoro::Task<> TimelineTakeOperations::exportVideos(std::vector<NativeTimelineTake> entries) {
  // Busy is only tested here, not claimed, so the timeline stays usable while the folder panel is
  // open.
  if (entries.empty() || model_.busy()) co_return;
  std::vector<std::pair<fs::path, std::string>> files;
  // Checks the entire list before asking for a folder, so one take without a render stops the
  // export before anything is written.
  for (const auto& entry : entries) {
    if (!entry.primary()) {
      model_.setMessage(std::string(needsRender));
      co_return;
    }
  }
  for (const auto& entry : entries) {
    const fs::path source = entry.primary()->file;
    std::string extension = source.extension().string();
    // extension() includes the dot, which exportedName() adds itself: ".mp4" becomes "mp4".
    if (!extension.empty()) extension.erase(0, 1);
    // Take ids come from documents and imported archives: one must not name a place outside the
    // new folder.
    const std::string name = exportedName(entry.take.number, entry.take.id, extension);
    if (!isMediaName(name)) {
      model_.setMessage("Take " + std::to_string(entry.take.number) +
                        " cannot be exported: its id is not a safe file name.");
      co_return;
    }
    files.emplace_back(source, name);
  }

  FilePanel panel;
  panel.kind = FilePanel::Kind::folder;
  panel.title = "Export Videos";
  panel.controlID = exportPanelControl;
  QPointer<TimelineTakeOperations> self(this);
  auto asking = exportPanels_.ask(panel);
  const auto chosen = co_await asking;
  // No answer means the panel was cancelled. Busy is tested again because another command may have
  // started while it was open.
  if (!self || !chosen || model_.busy()) co_return;

  model_.setBusy(true);
  // Part of a fresh id keeps repeated exports to one parent apart, as copyTakeVideos() refuses an
  // existing folder.
  const std::string folderName = "Vellumbright Takes " + services_.uuid().substr(0, 8);
  // Captures copies and not `this`, so the job on the pool does not depend on this object still
  // existing.
  std::function<fs::path()> copy = [parent = *chosen, folderName, files] {
    return copyTakeVideos(parent, folderName, files);
  };
  auto copying = detail::awaitOnPool(QPointer<QObject>(this), services_.copying, std::move(copy));
  auto reply = co_await copying;
  if (reply.dropped || !self) co_return;
  if (reply.failure) {
    model_.setMessage(reply.failure->message);
  } else {
    model_.setMessage("Exported " + std::to_string(entries.size()) + " separate take videos.");
    services_.reveal({*reply.value});
  }
  end();
}

QCoro::Task<> TimelineTakeOperations::download(fs::path file) {
  FilePanel panel;
  panel.kind = FilePanel::Kind::save;
  panel.title = "Download Video";
  panel.suggestedName = file.filename().string();
  panel.controlID = savePanelControl;
  QPointer<TimelineTakeOperations> self(this);
  auto asking = savePanels_.ask(panel);
  const auto chosen = co_await asking;
  if (!self || !chosen) co_return;

  const fs::path destination = *chosen;
  // Placed beside the destination so that the rename stays within one directory; a rename across
  // file systems would fail. Until then a failed copy leaves an existing destination untouched.
  const fs::path temporary = destination.parent_path() / services_.uuid();
  std::optional<std::string> failure;
  try {
    fs::copy_file(file, temporary);
    // One rename both moves a new file into place and replaces an existing one whole.
    fs::rename(temporary, destination);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::error_code ignored;
  // Clears a partial copy after a failure. After a successful rename the temporary name is gone
  // and this does nothing.
  fs::remove(temporary, ignored);
  if (failure) model_.setMessage(failure);
}

}  // namespace vb

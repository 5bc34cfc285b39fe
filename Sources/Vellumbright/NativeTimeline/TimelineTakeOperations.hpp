#pragma once
// What the timeline does to takes rather than to playback: the click selection of the page's
// takes, marking renders reviewed, choosing the render a take shows, locking, deleting to the
// chapter's trash with an undo stack, exporting the shown renders of several takes into a new
// folder, and saving a copy of one render.
//
// One per timeline model, a child of it, so the undo stack lives exactly as long as the model.
// The asynchronous operations run one at a time under the model's `busy`, pause playback first,
// and end with a reload or a notice in the model's `message`; a failure leaves its own sentence
// there and changes nothing else. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Platform/Uuid.hpp"
#include "Vellumbright/Shared/Reveal.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Library/NativeTimeline.hpp"

class QThreadPool;

namespace vb {

struct CallFailure;
class NativeTimelineModel;

// Takes deleted together, in page order, with the smallest of their numbers.
struct TimelineDeletedBatch {
  std::vector<std::string> ids;
  std::int64_t firstNumber = 0;
  bool operator==(const TimelineDeletedBatch&) const = default;
};

// What the operations reach outside the model; empty members take the program's own.
struct TimelineOperationServices {
  QThreadPool* pool = nullptr;      // required: the engine calls
  QThreadPool* copying = nullptr;   // the export's copying; default: the pool
  FilePanels::Presenter presenter;  // the folder and save panels; default: the file dialog
  Reveal reveal;                    // default: the file manager
  platform::UuidFunction uuid;      // default: a random upper-case UUID
};

// The notice after a delete: "Deleted take 7. Choose Undo Delete (Ctrl+Z) to restore it, or find
// it in the Trash." for one take, with the count and "them" for several.
std::string deletedNotice(const std::vector<std::int64_t>& numbers);
// "003-<id>.mp4": the number with at least three digits, the id and the extension (no dot).
std::string exportedName(std::int64_t number, const std::string& takeID, const std::string& extension);

// Copies each source to the name beside it into a new folder `folderName` made inside `parent`,
// and returns the folder; on any failure removes the folder with what it holds and throws with
// the failure's text. Never overwrites: the folder is new. Runs away from the main thread.
std::filesystem::path copyTakeVideos(const std::filesystem::path& parent, const std::string& folderName,
                                     const std::vector<std::pair<std::filesystem::path, std::string>>& files);

class TimelineTakeOperations : public QObject {
  Q_OBJECT
 public:
  // Moves takes to the chapter's trash or back; throws the refusal's sentence.
  using TakeChange = std::function<QCoro::Task<>(std::vector<std::string> takeIDs)>;

  TimelineTakeOperations(NativeTimelineModel& model, TimelineOperationServices services);
  ~TimelineTakeOperations() override;

  NativeTimelineModel& model() const { return model_; }

  // ---- Selection
  // A click on page entry `index`: Shift adds the range from the anchor (also with Ctrl), Ctrl
  // toggles the take, a plain click selects it alone; the clicked take becomes current, paused
  // at its start. An index outside the page does nothing.
  void select(int index, Qt::KeyboardModifiers modifiers);
  // The selected entries in page order; with nothing selected, the current take alone.
  std::vector<NativeTimelineTake> deletionTargets() const;

  // ---- Take operations (each does nothing while the model is busy)
  QCoro::Task<> review(std::set<std::string> takeIDs);
  // Makes the version now chosen for the current take its primary render ("latest": none).
  QCoro::Task<> setPrimary();
  QCoro::Task<> toggleLock();
  // Moves `deletionTargets` to the trash with `trash` and pushes them onto the undo stack.
  QCoro::Task<> deleteTargets(TakeChange trash);
  // Brings back the newest deleted batch with `restore`, selected, on the page that holds it.
  QCoro::Task<> undoDelete(TakeChange restore);
  // Newest last (changed()).
  const std::vector<TimelineDeletedBatch>& deletedBatches() const { return deletedBatches_; }

  // ---- Files
  // Copies the shown render of each entry into a new folder inside one the user picks, all or
  // nothing, and shows it in the file manager. Returns once the copying has ended.
  QCoro::Task<> exportVideos(std::vector<NativeTimelineTake> entries);
  // Saves a copy of `file` where the user says, replacing a file there only once the copy is
  // complete beside it.
  QCoro::Task<> download(std::filesystem::path file);
  // Where an export's folder is shown (tests watch it here); empty takes the file manager.
  void setReveal(Reveal reveal) { services_.reveal = reveal ? std::move(reveal) : Reveal(revealInFileManager); }

 signals:
  void changed();

 private:
  bool begin();
  void end();
  // Ends an engine change: its refusal's message, or the page read again.
  QCoro::Task<> settle(std::optional<CallFailure> failure);

  NativeTimelineModel& model_;
  TimelineOperationServices services_;
  FilePanels exportPanels_;
  FilePanels savePanels_;
  std::vector<TimelineDeletedBatch> deletedBatches_;
};

}  // namespace vb

#pragma once
// The bookkeeping over a chapter's takes: the text and cast filters and the filtered list with
// its keyframes, the multi-selection the batch actions work on, the take trash and its count,
// the take tools (one run at a time, after a cost question), and the two direct changes of what
// takes show: a take's links and swapping characters or objects across takes.
// The filter texts and the selection live on `StudioModel`; write them through this controller,
// which announces them. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Cast/SubjectSwaps.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class PaidJobRunner;
struct NativeKeyframeSubjects;
struct NativeTakeToolRequest;

class TakeActions : public QObject {
  Q_OBJECT
 public:
  // How a take tool run ended, or why it did not start.
  struct ToolResult {
    std::string message;
    bool failed = false;
    bool operator==(const ToolResult&) const = default;
  };
  // Told on the main thread as a subject swap goes: takes done, takes in all, the take's label.
  using SwapProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& label)>;

  // `studio` owns this controller and outlives it.
  TakeActions(StudioModel& studio, EnginePools pools);
  ~TakeActions() override;

  // ---- Filters (announced by filtersChanged()); writing one matches nothing by itself
  void setTakeFilter(const std::string& filter);
  void setCastFilter(std::optional<StudioModel::CastFilter> filter);
  // The trimmed text filter is not empty, or a cast filter is set.
  bool filterActive() const;
  // Brings the filtered takes and their keyframe maps in line with the filters and the chapter.
  // An answer that no longer fits them when it arrives is dropped. Never throws.
  QCoro::Task<> applyTakeFilter();

  // ---- Multi-selection (announced once per call by selectedTakeIDsChanged())
  void setSelectedTakeIDs(std::set<std::string> ids);
  void toggleTakeSelection(const std::string& takeID);
  // Adds the filtered takes, or selects every take of the chapter when no filter applies.
  QCoro::Task<> selectAllTakes();
  // Take id -> take number over the whole chapter; empty when it can't be read.
  QCoro::Task<std::map<std::string, std::int64_t>> takeNumbers();
  // The take at a chapter-wide index when the loaded window holds it; loads nothing.
  std::optional<Take> take(std::int64_t at) const;

  // ---- Trash (the three changes throw the sentence of a refusal and record nothing then)
  std::int64_t trashCount() const { return trashCount_; }
  QCoro::Task<> deleteTakes(std::vector<std::string> takeIDs);
  QCoro::Task<> restoreTakes(std::vector<std::string> takeIDs);
  // Deletes trashed takes for good; none empties the whole trash.
  QCoro::Task<> flushTakes(std::optional<std::vector<std::string>> takeIDs = std::nullopt);
  QCoro::Task<> refreshTrashCount();
  // The reload after takes moved: window, scene map, filter when one is on, trash count, lists.
  QCoro::Task<> afterTrashChange();

  // Where the keyframe jobs under way are read (take id -> status); a take among them is not
  // moved to the trash. Default: the studio's keyframe controller.
  void setKeyframeJobs(std::function<std::map<std::string, std::string>()> jobs);

  // ---- Take tools (announced by takeToolChanged())
  // Set while a tool runs: its title and "…", then its latest progress line.
  std::optional<std::string> takeToolJob() const;
  std::optional<ToolResult> takeToolResult() const;
  // After a cost question, applies the tool to the takes, five at a time; returns at once.
  void applyTakeTool(const NativeTakeToolRequest& request, std::vector<std::string> takeIDs);
  // Stops the running tool; takes it finished stay saved.
  void stopTakeTool();
  // The running tool's status as the take toolbar words it ("Stopping…"); with no tool running
  // there is no status to word, and nothing changes. Announced only on a change.
  void setTakeToolJob(const std::string& text);
  // None dismisses the outcome line. Announced only on a change.
  void setTakeToolResult(std::optional<ToolResult> result);

  // ---- Direct changes (throw the engine's sentence; nothing is recorded then)
  QCoro::Task<> setTakeLinks(std::string takeID, NativeKeyframeSubjects subjects);
  QCoro::Task<NativeSubjectSwapResult> replaceSubjects(std::vector<std::string> takeIDs,
                                                       std::vector<NativeSubjectSwap> swaps, bool renameInDirections,
                                                       bool updatePrompt, SwapProgress progress = {});

 signals:
  // The text or cast filter, the filtered takes or either filtered keyframe map changed.
  void filtersChanged();
  void selectedTakeIDsChanged();
  void trashCountChanged();
  // `takeToolJob` or `takeToolResult` changed.
  void takeToolChanged();

 private:
  void clearFiltered();
  void setTrashCount(std::int64_t count);
  void forgetTakes(const std::vector<std::string>& takeIDs);

  StudioModel& studio_;
  EnginePools pools_;
  std::int64_t trashCount_ = 0;
  std::function<std::map<std::string, std::string>()> keyframeJobs_;
  std::unique_ptr<PaidJobRunner> tools_;
};

}  // namespace vb

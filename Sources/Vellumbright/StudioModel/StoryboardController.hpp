#pragma once
// The studio's storyboard work: one paid storyboard job at a time (boards for the frames chosen
// on the storyboard screen, for a whole chapter, for chosen takes, or for chosen takes drawn
// again with their neighbours), a board's prompt prepared without drawing it, and accepting,
// cutting again and importing boards. Main thread only; changes are announced by `changed()`
// (forwarded to the studio model's) and by `storyboardJobChanged()`, which the views bind to.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StoryboardViews/StoryboardDraft.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
namespace NativeStoryboardGeneration {
struct Services;
}

class StoryboardController : public QObject {
  Q_OBJECT
 public:
  explicit StoryboardController(StudioModel& studio);
  ~StoryboardController() override;

  // Called with the standard services (the keyring's keys, the provider sender, the settings'
  // addresses, the job's progress) before every engine call is made; tests point the providers
  // at loopback here.
  std::function<void(NativeStoryboardGeneration::Services&)> adjustServices;

  // ---- Observed
  // The status of the storyboard job or prompt preparation under way; none when idle.
  std::optional<std::string> storyboardJob() const;
  // How the last storyboard job ended.
  std::optional<PaidJobOutcome> storyboardResult() const { return runner_->result(); }
  // A storyboard job runs (a prompt preparation is not one: it has no task to stop).
  bool storyboardRunning() const { return runner_->running(); }
  // A storyboard job or prompt preparation runs: a stop or a quit waits for it.
  bool busy() const { return storyboardJob().has_value(); }

  // The chapter's kept draft, else a fresh one from the saved settings (not kept).
  StoryboardDraft storyboardDraft(const std::string& chapterID) const;

  // ---- Jobs: each returns at once, and is ignored without an engine and a selected chapter or
  // while a storyboard job or prompt preparation runs.
  void generateStoryboard(NativeStoryboardRequest request);
  void generateChapterStoryboards(NativeStoryboardRequest settings, std::string aspect, bool autoAccept, bool overwrite,
                                  std::optional<std::int64_t> takes = std::nullopt);
  void generateTakeStoryboards(std::vector<std::string> takeIDs, NativeStoryboardRequest settings, std::string aspect,
                               bool autoAccept);
  void regenerateStoryboards(std::vector<std::string> takeIDs, bool neighbours, bool overwriteNeighbours,
                             std::int64_t boards, NativeStoryboardRequest settings, std::string aspect,
                             bool autoAccept);
  // Asks the running job to end after the board it is drawing.
  void stop();

  // ---- Awaited by the views; each throws the failure whose sentence the view shows.
  // The board's prompt report; nothing is drawn and no cost question is asked.
  QCoro::Task<std::string> prepareStoryboardPrompt(NativeStoryboardRequest request);
  QCoro::Task<> acceptStoryboard(std::string boardID, bool updatePrompt);
  QCoro::Task<> recutStoryboard(std::string boardID);
  QCoro::Task<> importStoryboard(std::filesystem::path file, std::vector<NativeStoryboardFrameChoice> frames,
                                 std::int64_t columns);

  // Raises the storyboard revision and reloads the take window, the scene map and the video.
  QCoro::Task<> storyboardsChanged();

  PaidJobRunner& runner() { return *runner_; }

 signals:
  void changed();
  void storyboardJobChanged();

 private:
  void run(PaidJobStatus title, std::optional<PaidJobRunner::Estimate> estimate, std::vector<std::string> anchors,
           PaidJobRunner::Work work);
  void setPreparing(std::optional<std::string> text);

  StudioModel& studio_;
  QThreadPool* shortCalls_;
  QThreadPool* longJobs_;
  std::unique_ptr<PaidJobRunner> runner_;
  // The status of a prompt preparation; it holds the storyboard lock without a task.
  std::optional<std::string> preparing_;
};

}  // namespace vb

#pragma once
// The studio's end of the render road: review requests, paid queueing of takes, the renders of
// one take, the queue window's reads and actions, the server checks of the render settings, and
// the take render states the cards show. Main thread only; engine calls go through awaitEngine.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/RenderQueue/NativeRenderManagement.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class RenderScheduler;
class StalledServers;
class StudioModel;
struct EnginePools;
struct StudioEnvironment;

class RenderController : public QObject {
  Q_OBJECT
 public:
  struct RenderReviewRequest {
    std::string id;
    std::vector<std::string> takeIDs;
    bool stage = false;
    bool operator==(const RenderReviewRequest&) const = default;
  };

  // One operation of the queue window, run with the engine and the configuration in force.
  struct QueueAction {
    enum class Kind { resubmit, requeue, resetSpeed, halt, resume, deleteHistory, cancel, reconnect };
    Kind kind = Kind::resetSpeed;
    std::string serverID;                    // resubmit, requeue
    std::string chapterID;                   // deleteHistory
    std::string scope;                       // deleteHistory: "errors" or "all"
    std::string jobID;                       // cancel, reconnect
    std::optional<std::string> promptID;     // reconnect
    std::optional<std::string> linkServer;   // reconnect
  };

  RenderController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools);
  ~RenderController() override;

  const std::optional<RenderReviewRequest>& renderReview() const { return renderReview_; }
  void setRenderReview(std::optional<RenderReviewRequest> request);
  const std::map<std::string, NativeTakeRenderState>& takeRenderStates() const { return takeRenderStates_; }

  QCoro::Task<> reviewRender(std::vector<std::string> takeIDs, bool stage);
  QCoro::Task<std::optional<RenderReviewRequest>> renderReviewRequest(std::vector<std::string> takeIDs);
  QCoro::Task<std::vector<NativeRenderItem>> prepareRenderSoundDirections(std::vector<NativeRenderItem> items,
                                                                          NativeRenderOptions options);
  // False when the estimate failed (its sentence goes to `error`) or the cost question was declined.
  QCoro::Task<bool> enqueueRenders(std::vector<NativeRenderItem> items, NativeRenderOptions options, std::string target);
  QCoro::Task<> saveTakePrompt(std::string takeID, std::string prompt);
  QCoro::Task<> cancelTakeRenders(NativeTakeRenderState state);
  QCoro::Task<> refreshTakeRenderStates();

  QCoro::Task<NativeQueueStatus> queueStatus();
  QCoro::Task<std::vector<NativeRenderJobRecord>> renderHistory(bool allChapters, std::string filter);
  QCoro::Task<std::vector<NativeRenderJobRecord>> queuedRenders();
  QCoro::Task<> queueAction(QueueAction action);
  QCoro::Task<NativeMovedRenders> moveQueuedRenders(std::vector<std::string> jobIDs, std::string target);
  QCoro::Task<> retargetRenderJobs(std::map<std::string, std::string> renames);
  QCoro::Task<> validateRenderServers(NativeRenderConfiguration configuration);

  RenderScheduler& scheduler() { return *scheduler_; }
  StalledServers& stalled() { return *stalled_; }
  // Where pumps, polls and cancellations run, so they never hold up the short calls.
  QThreadPool* renderPool() const { return renderPool_; }

  // One pass of the queue now, with `configuration`; its outcome is dropped.
  QCoro::Task<> pumpNow(NativeRenderConfiguration configuration);
  // Raises the queue revision and reloads the take render states.
  QCoro::Task<> refreshQueue();

 signals:
  void changed();

 private:
  std::shared_ptr<NativeEngine> guardedEngine() const;

  StudioModel& studio_;
  QThreadPool* shortCalls_;
  QThreadPool* renderPool_;
  std::function<std::string()> uuid_;
  std::unique_ptr<StalledServers> stalled_;
  std::unique_ptr<RenderScheduler> scheduler_;
  std::optional<RenderReviewRequest> renderReview_;
  std::map<std::string, NativeTakeRenderState> takeRenderStates_;
};

}  // namespace vb

#pragma once
// The studio's keyframe work: one paid keyframe per take (several takes side by side, one job a
// take), the keyframe batch that changes many takes' keyframes one image at a time and keeps the
// results for review, the paid edit of a painted keyframe area, a take's video replaced by a
// movie the user picks, and the take's render lock. Main thread only; changes are announced by
// `changed()` (forwarded to the studio model's) and by the two signals the views bind to.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Platform/Bitmap.hpp"
#include "Platform/Http.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
struct EnginePools;

// How keyframe and edit requests reach the image providers.
struct KeyframeServices {
  // A provider's key ("openai", "gemini", ...); default: the keyring.
  std::function<std::optional<std::string>(const std::string& provider)> credentials;
  // Sends one paid request once and returns the body; default: the core's provider sender.
  std::function<std::string(const platform::HttpRequest&)> send;
  // The providers' addresses; default: the settings.
  std::optional<NativeImageEndpoints> endpoints;
  // The paid edit of a painted area (image, mask, model, quality, instruction, references);
  // default: the core's edit with `credentials`, `endpoints` and the provider sender.
  std::function<platform::Bitmap(const platform::Bitmap& image, const platform::Bitmap& mask, const std::string& model,
                                 const std::string& quality, const std::string& instruction,
                                 const std::vector<NativeImageEditReference>& references)>
      edit;
};

struct KeyframeBatchItem {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  // Named apart from `slots`, which Qt takes as a keyword.
  std::vector<NativeKeyframeSlot> frameSlots;  // in making order
  std::optional<std::string> chainedFrom;
  std::optional<std::filesystem::path> current;
  std::optional<std::string> newFrameID;
  std::optional<std::filesystem::path> newFile;
  std::optional<std::filesystem::path> currentEnd;
  std::optional<std::string> newEndFrameID;
  std::optional<std::filesystem::path> newEndFile;
  // "waiting", "skipped", "generating", "ready", "failed", "applied" or "kept".
  std::string status;
  std::optional<std::string> note;
  bool operator==(const KeyframeBatchItem&) const = default;
};

struct KeyframeBatch {
  std::string notes;
  std::vector<KeyframeBatchItem> items;  // by take number
  // The items awaiting a decision ("ready"), in item order.
  std::vector<KeyframeBatchItem> ready() const;
  bool operator==(const KeyframeBatch&) const = default;
};

// The message of a finished keyframe: its slot, whether it was selected, the secondary model and
// the PG-13 retry.
std::string keyframeReadyMessage(NativeKeyframeSlot slot, const NativeKeyframeOutcome& outcome);

class KeyframeController : public QObject {
  Q_OBJECT
 public:
  KeyframeController(StudioModel& studio, FilePanels panels);
  ~KeyframeController() override;

  // Tests point the providers at loopback here.
  KeyframeServices services;

  // ---- Observed
  // Take id -> the status of the keyframe work under way for it (single jobs and batch items).
  std::map<std::string, std::string> keyframeJobs() const;
  // Take id -> how its last single keyframe job ended.
  const std::map<std::string, PaidJobOutcome>& keyframeResults() const { return runner_->results(); }
  const std::optional<KeyframeBatch>& keyframeBatch() const { return keyframeBatch_; }
  void setKeyframeBatch(std::optional<KeyframeBatch> batch);
  const std::optional<std::string>& keyframeBatchJob() const { return keyframeBatchJob_; }
  bool keyframeBatchRunning() const { return batch_ != nullptr; }
  bool keyframeBatchReviewRequested() const { return keyframeBatchReviewRequested_; }
  void setKeyframeBatchReviewRequested(bool requested);
  bool timelineKeyframeReviewRequested() const { return timelineKeyframeReviewRequested_; }
  void setTimelineKeyframeReviewRequested(bool requested);
  // Kept by the views, not observed.
  bool keyframeBatchReviewVisible = false;
  bool timelineOpen = false;

  // Some keyframe work runs: a stop or a quit waits for it.
  bool busy() const { return !keyframeJobs().empty(); }

  // ---- Actions
  // Starts one paid keyframe for the request's take; ignored without an engine and chapter or
  // while the take has keyframe work under way.
  void generateKeyframe(NativeKeyframeRequest request, std::int64_t takeNumber);
  void startKeyframeBatch(std::vector<std::string> takeIDs, NativeKeyframeRequest templateRequest, bool useStage,
                          bool makeActive);
  void stopKeyframeBatch();
  QCoro::Task<> applyKeyframeBatch(std::set<std::string> ids);
  QCoro::Task<> decideKeyframeBatchItem(std::string id, bool use);
  // The keyframe with the painted area edited. Throws the engine's failures, and
  // platform::TaskCancelled when the estimate failed or the cost question was declined.
  QCoro::Task<platform::Bitmap> eraseKeyframeArea(std::string takeID, std::int64_t takeNumber, platform::Bitmap image,
                                                  platform::Bitmap mask, std::string model, std::string quality,
                                                  std::string instruction, std::vector<std::string> referenceIDs);
  // Asks for an MP4 and makes it the take's video (the selected take when none is given).
  void replaceVideo(std::optional<std::string> takeID = std::nullopt);
  void toggleTakeLock(Take take);

  PaidJobRunner& runner() { return *runner_; }

 signals:
  void changed();
  void keyframeJobsChanged();
  void keyframeBatchChanged();

 private:
  struct BatchRun;

  QCoro::Task<> runBatch(std::shared_ptr<BatchRun> run, std::vector<std::string> takeIDs,
                         std::shared_ptr<NativeEngine> engine, std::string chapterID,
                         NativeKeyframeRequest templateRequest, bool useStage, bool makeActive);
  void update(const std::string& id, const std::function<void(KeyframeBatchItem&)>& change);
  std::optional<KeyframeBatchItem> item(const std::string& id) const;
  void setBatchJob(std::optional<std::string> text);
  void setBatchEntry(const std::string& takeID, std::optional<std::string> text);
  QCoro::Task<> replaceVideoNow(std::shared_ptr<NativeEngine> engine, std::string chapterID, std::string takeID);
  QCoro::Task<> toggleNow(std::shared_ptr<NativeEngine> engine, std::string chapterID, Take take);

  StudioModel& studio_;
  FilePanels panels_;
  QThreadPool* shortCalls_;
  QThreadPool* longJobs_;
  std::unique_ptr<PaidJobRunner> runner_;
  // Take id -> "Batch keyframe change…" while the batch works on the take.
  std::map<std::string, std::string> batchEntries_;
  std::optional<KeyframeBatch> keyframeBatch_;
  std::optional<std::string> keyframeBatchJob_;
  std::shared_ptr<BatchRun> batch_;
  bool keyframeBatchReviewRequested_ = false;
  bool timelineKeyframeReviewRequested_ = false;
};

}  // namespace vb

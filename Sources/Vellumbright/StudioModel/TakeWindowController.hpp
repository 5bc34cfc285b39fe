#pragma once
// The selected chapter's takes as the views see them: one window of at most 96 takes loaded at
// a time, answers that arrive too late dropped, the selected take kept visible outside the
// window; the chapter's scene map, its framing settings and scene detection; the selected
// take's video and keyframe; and the sets of takes that have a stage scene. The state lives on
// `StudioModel`; main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/SessionController.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

namespace vb {

class StudioModel;

class TakeWindowController : public QObject {
  Q_OBJECT
 public:
  // Most takes of one window.
  static constexpr std::int64_t windowLimit = 96;

  // `studio` owns this controller and outlives it.
  TakeWindowController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools);
  ~TakeWindowController() override;

  // Loads the window of `count` takes from `start` (clamped to 0 and 1...96) of the selected
  // chapter. Without `force`, a request for the window that is loading or already loaded
  // starts nothing. Returns when the load it started has ended.
  QCoro::Task<> loadTakeWindow(std::int64_t start, std::int64_t count, bool force);
  // Reloads the selected chapter's scene map; one that can't be read becomes the empty map.
  QCoro::Task<> refreshScenes();
  // Reloads the desired window, then the scene map; false when the controller went away meanwhile.
  QCoro::Task<bool> reloadWindowAndScenes();
  // The same, then the chapter video: after work that may have changed rendered takes.
  QCoro::Task<bool> reloadWindowScenesAndVideo();
  // Reloads the window, the scene map, the filtered keyframes and the selected take's media.
  QCoro::Task<> keyframesChanged();
  // Starts finding the chapter's scenes with its script model; returns at once.
  void detectScenes();
  QCoro::Task<> setTakeFrameMode(std::vector<std::string> takeIDs, std::optional<NativeFrameMode> mode);
  QCoro::Task<> setSceneFrames(std::string sceneID, std::optional<NativeFrameMode> mode, std::optional<bool> chain);
  QCoro::Task<> setVellumbrights(NativeFrameMode mode, bool chain);
  // Reloads which takes have a stage scene, which of those are stale, and which render from it.
  QCoro::Task<> refreshStageScenes();

  // ---- For the model
  // Switches the take state to another chapter; nothing when it already belongs to it.
  void prepareTakeChapter(const std::string& chapterID);
  // Cancels the window load and empties the take state.
  void resetTakes();
  QCoro::Task<> loadTakes();
  QCoro::Task<> loadVideo();
  // Whether a window load is under way.
  bool windowLoadRunning() const { return load_ != nullptr; }

 private:
  struct Load {
    bool cancelled = false;
  };
  void cancelLoad();
  void applyWindow(NativeTakeWindow window);
  QCoro::Task<> afterFraming(std::optional<std::string> failure);
  QCoro::Task<> runDetection(std::shared_ptr<NativeEngine> engine, std::string chapterID);
  void setStageSets(std::set<std::string> current, std::set<std::string> stale);

  StudioModel& studio_;
  EnginePools pools_;
  TakeWindowLoader loader_;
  StageReads stageReads_;
  std::function<std::optional<std::string>(const std::string&)> credentials_;
  std::function<std::string(const platform::HttpRequest&)> send_;
  std::function<std::unique_ptr<VideoPlayer>()> makePlayer_;

  std::shared_ptr<Load> load_;
  std::optional<std::pair<std::int64_t, std::int64_t>> loadingWindow_;
  std::uint64_t generation_ = 0;
};

}  // namespace vb

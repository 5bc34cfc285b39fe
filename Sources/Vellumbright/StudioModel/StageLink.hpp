#pragma once
// The studio's side of the link with Vellumbright Stage: finding the stage program, opening it on
// a chapter or take through its link, hearing its publications on the session bus, switching
// takes between their 3-D scene and their storyboard, and gathering what the stage video sheet
// plays. Main thread only. The requests it leaves for the views (`stageArrival`,
// `stageKeyframes`, `storyboardSwitch`, `stageVideoPlayback`) are announced by
// `stageRequestsChanged()` on every write; the views clear them when they are answered.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "VellumbrightCore/StagePlan/StageScenes.hpp"

class QDBusMessage;

namespace vb {

class StudioModel;

class StageLink : public QObject {
  Q_OBJECT
 public:
  // One publication heard from the stage app.
  struct StageArrival {
    std::string id;  // new for every arrival
    std::string chapterID;
    std::vector<std::string> takeIDs;  // never empty, in the order sent
    bool publish = false;
    bool withVideo = false;
    bool operator==(const StageArrival&) const = default;
  };

  // A pending offer to switch takes back from the 3-D scene to the storyboard.
  struct StoryboardSwitch {
    std::string id;
    std::vector<std::string> takeIDs;
    std::vector<std::string> restorable;  // those of takeIDs, in order, holding keyframes made from the scene
    bool operator==(const StoryboardSwitch&) const = default;
  };

  // What the stage video sheet plays.
  struct StageVideoPlayback {
    std::string takeID;
    std::string title;
    std::filesystem::path video;
    std::optional<std::filesystem::path> audio;
    std::optional<std::filesystem::path> keyframe;
    bool threeD = false;
    bool operator==(const StageVideoPlayback&) const = default;
  };

  // The stage program found: started with the link as its one argument, or (a desktop handler)
  // reached through the desktop's URL opener.
  struct StageProgram {
    enum class Kind { program, desktopHandler };
    Kind kind = Kind::program;
    std::filesystem::path path;  // the program, or the handler's .desktop file
    bool operator==(const StageProgram&) const = default;
  };

  // The panel that asks where the stage program is.
  static constexpr const char* locateControlID = "m_5w848327638m2271";
  // The session-bus signal the stage app sends after it publishes.
  static constexpr const char* busPath = "/com/vellumbright/stage";
  static constexpr const char* busInterface = "com.vellumbright.stage";
  static constexpr const char* busMember = "scenesChanged";
  // Most take ids one arrival keeps.
  static constexpr std::size_t arrivalTakeLimit = 2000;

  // `studio` owns this controller and outlives it.
  StageLink(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools, FilePanels panels);
  ~StageLink() override;

  const std::optional<StageArrival>& stageArrival() const { return stageArrival_; }
  void setStageArrival(std::optional<StageArrival> arrival);
  const std::optional<StageArrival>& stageKeyframes() const { return stageKeyframes_; }
  void setStageKeyframes(std::optional<StageArrival> arrival);
  const std::optional<StoryboardSwitch>& storyboardSwitch() const { return storyboardSwitch_; }
  void setStoryboardSwitch(std::optional<StoryboardSwitch> change);
  const std::optional<StageVideoPlayback>& stageVideoPlayback() const { return stageVideoPlayback_; }
  void setStageVideoPlayback(std::optional<StageVideoPlayback> playback);

  // The stage program, first match wins: `VellumbrightStage` beside the studio program; the
  // executable file stored under native.stageApp; the desktop's handler of the stage link;
  // `VellumbrightStage` on the search path.
  std::optional<StageProgram> stageProgram() const;
  // vellumbright-stage://open?library=…&database=…&chapter=…[&take=…]
  std::string stageLink(const std::string& chapterID, const std::optional<std::string>& takeID) const;

  // Opens the stage app on the selected chapter, at `takeID` when given; asks where the program
  // is when it can't be found.
  QCoro::Task<> openInStage(std::optional<std::string> takeID);
  // The selected chapter's published references by take id; empty when they can't be read.
  QCoro::Task<std::map<std::string, NativeStageReference>> stageReferences();
  // Makes the takes render from their 3-D scene (`stage`) or the storyboard; the number changed.
  QCoro::Task<std::int64_t> setStageBasis(std::vector<std::string> takeIDs, bool stage);
  // Switches the takes back to the storyboard, first asking about restoring their earlier
  // keyframes when some hold keyframes made from the 3-D scene.
  QCoro::Task<> switchToStoryboard(std::vector<std::string> takeIDs);
  QCoro::Task<> finishStoryboardSwitch(StoryboardSwitch change, bool restore);
  // Selects the arrival's chapter (when another is selected) and opens its keyframe review.
  void reviewStageKeyframes(const StageArrival& arrival);
  // Gathers the take's stage video, audio and keyframe for the sheet; returns at once.
  void playStageVideo(const std::string& takeID);

 signals:
  void stageRequestsChanged();

 private slots:
  void stageSignal(const QDBusMessage& message);

 private:
  QCoro::Task<> arrive(std::optional<std::string> chapterID, std::vector<std::string> takeIDs, bool publish,
                       std::string mode);
  QCoro::Task<> gatherStageVideo(std::string takeID);
  void launch(const StageProgram& program, const std::string& link, bool withTake);
  std::string newID() const;

  StudioModel& studio_;
  EnginePools pools_;
  FilePanels panels_;
  std::function<std::string()> uuid_;
  StageReads reads_;
  StageCalls calls_;
  StageLaunch launch_;
  bool listening_ = false;

  std::optional<StageArrival> stageArrival_;
  std::optional<StageArrival> stageKeyframes_;
  std::optional<StoryboardSwitch> storyboardSwitch_;
  std::optional<StageVideoPlayback> stageVideoPlayback_;
};

}  // namespace vb

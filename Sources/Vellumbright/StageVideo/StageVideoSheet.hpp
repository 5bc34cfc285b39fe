#pragma once
// The sheet that plays a take's published 3-D scene video beside its active keyframe, with the
// take's own recording under the picture, and switches which of the two the take renders from.
// It reads the studio model's render basis afresh on every change, so its badge and buttons
// follow a switch made while it is open. Closing it pauses the video and deletes the composed
// file. Main thread only.
#include <filesystem>
#include <memory>
#include <optional>

#include <QDialog>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/StageLink.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QVideoWidget;

namespace vb {

class StudioModel;
class TakeThumbnail;
class TakeThumbnailDecoder;
class VideoPlayer;

class StageVideoSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* viewID = "stage_video_sheet";
  static constexpr const char* storyboardID = "c_3985298f5371b95c";
  static constexpr const char* stageID = "c_8a80e71acc8b3ee4";
  static constexpr const char* closeID = "c_135d2fd1a3b12427";
  static constexpr const char* silentNote = "This take has no audio clip; the video plays silent.";
  static constexpr const char* noKeyframeNote = "No keyframe yet.";

  // `studio` outlives the sheet; `decoder` decodes the keyframe (the shared one unless given).
  StageVideoSheet(StudioModel& studio, StageLink::StageVideoPlayback playback, QWidget* parent = nullptr,
                  TakeThumbnailDecoder* decoder = nullptr);
  ~StageVideoSheet() override;

  const StageLink::StageVideoPlayback& playback() const { return playback_; }
  // The take renders from its 3-D scene: the studio model's basis holds it.
  bool rendersFrom3D() const;
  // The player, once the video is ready; none before.
  VideoPlayer* player() const { return player_.get(); }
  // What the player was given: the composition, or the video itself when none could be made.
  const std::optional<std::filesystem::path>& playing() const { return playing_; }
  QWidget* videoArea() const { return videoArea_; }
  QWidget* keyframeColumn() const { return keyframeColumn_; }
  TakeThumbnail* thumbnail() const { return thumbnail_; }
  // The symbol the badge shows ("cube.transparent.fill" or "photo").
  QString badgeSymbol() const { return badgeSymbol_; }

  // Escape and Close: records the dismissal and closes.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  QCoro::Task<> prepare();
  void finish();
  // Deletes the composition and its folder.
  void discard();

  StudioModel& studio_;
  StageLink::StageVideoPlayback playback_;
  std::unique_ptr<VideoPlayer> player_;
  std::optional<std::filesystem::path> playing_;
  std::optional<std::filesystem::path> workFolder_;
  bool started_ = false;
  bool finished_ = false;
  QLabel* badgeIcon_;
  QLabel* badgeText_;
  QString badgeSymbol_;
  QWidget* videoArea_;
  QProgressBar* preparing_;
  QVideoWidget* video_;
  QWidget* keyframeColumn_;
  TakeThumbnail* thumbnail_;
  QPushButton* storyboard_;
  QPushButton* stage_;
};

}  // namespace vb

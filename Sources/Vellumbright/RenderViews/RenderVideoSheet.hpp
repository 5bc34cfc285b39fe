#pragma once
// The sheet that plays one render job's finished video from the queue window. The player comes
// from the studio's video player factory when the sheet is shown and starts at once; it pauses
// whenever the sheet goes. Nothing here touches the engine or the job. Main thread only.
#include <memory>

#include <QDialog>

#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QVideoWidget;

namespace vb {

class StudioModel;
class VideoPlayer;

class RenderVideoSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* viewID = "render_video_sheet";
  static constexpr const char* doneID = "c_cc3c7298cf59b5e8";

  // `studio` outlives the sheet.
  RenderVideoSheet(StudioModel& studio, NativeRenderJobRecord job, QWidget* parent = nullptr);
  ~RenderVideoSheet() override;

  const NativeRenderJobRecord& job() const { return job_; }
  // None until the sheet is shown with a job that has a video.
  VideoPlayer* player() const { return player_.get(); }

  // "Done" and Escape: record the answer and close.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void tick();

  StudioModel& studio_;
  NativeRenderJobRecord job_;
  std::unique_ptr<VideoPlayer> player_;
  QProgressBar* spinner_;
  QWidget* playerArea_;
  QVideoWidget* video_;
  QPushButton* playPause_;
  QSlider* position_;
  QLabel* time_;
  QTimer* ticker_;
};

}  // namespace vb

#pragma once
// The selected take's video in a large sheet, beside the take's renders. The studio's own player
// draws here while the sheet is open; a render from the panel plays in the sheet's own player
// until the take's render choice changes. Retry, download and replace are the studio's actions.
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

class QLabel;
class QPushButton;
class QVideoWidget;

namespace vb {

class StudioModel;
class TakeRendersPanel;
class VideoPlayer;
struct NativeTimelineVersion;

class TakeVideoViewer : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* doneID = "c_5cf4057be75f1a15";
  static constexpr const char* retryID = "c_f38d5b6c2bc484df";
  static constexpr const char* downloadID = "c_2edecbd79735198d";
  static constexpr const char* replaceID = "c_3c848a32e6104a0f";

  explicit TakeVideoViewer(StudioModel& studio, QWidget* parent = nullptr);
  ~TakeVideoViewer() override;

  const std::optional<std::string>& viewingID() const { return viewingID_; }
  VideoPlayer* viewingPlayer() const { return viewing_.get(); }
  TakeRendersPanel* rendersPanel() const { return panel_; }

  // Pauses the studio's player and plays `render` in the sheet's own, releasing the one before.
  void play(const NativeTimelineVersion& render);

  void reject() override;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void stopViewing();
  void refresh();
  void letGo();

  StudioModel& studio_;
  std::optional<std::string> viewingID_;
  std::unique_ptr<VideoPlayer> viewing_;
  // The studio player drawing into this sheet's picture, to let go of on closing.
  VideoPlayer* attached_ = nullptr;

  QLabel* title_ = nullptr;
  QVideoWidget* video_ = nullptr;
  QWidget* placeholder_ = nullptr;
  TakeRendersPanel* panel_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* replace_ = nullptr;
};

}  // namespace vb

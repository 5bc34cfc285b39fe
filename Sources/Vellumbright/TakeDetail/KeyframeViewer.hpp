#pragma once
// One picture of the library at full size: a take's keyframe, a reference sheet or any other
// picture. A take's picture has the take's renders beside it; a render plays in place of the
// picture on the sheet's own player, and "Show Keyframe" goes back to the picture, read anew.
// The picture is decoded off the main thread when the sheet opens and after each return to it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QImage>
#include <QUrl>

#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

class QLabel;
class QPushButton;
class QVideoWidget;

namespace vb {

class StudioModel;
class TakeRendersPanel;
class VideoPlayer;
struct NativeTimelineVersion;

class KeyframeViewer : public QDialog {
  Q_OBJECT
 public:
  // Hands a local file to the desktop's default application.
  using Opener = std::function<void(const QUrl&)>;

  static constexpr const char* showKeyframeID = "c_3f862cbb36f7f5aa";
  static constexpr const char* doneID = "c_784d3dcb2a99fea4";
  static constexpr const char* openID = "c_faaca31e9997b775";

  // `studio` may be none: the renders panel then stays away. No opener: the desktop's.
  KeyframeViewer(KeyframePreview preview, StudioModel* studio, QWidget* parent = nullptr, Opener opener = {});
  ~KeyframeViewer() override;

  const KeyframePreview& preview() const { return preview_; }
  const std::optional<std::string>& playingID() const { return playingID_; }
  VideoPlayer* player() const { return player_.get(); }
  // The picture decoded last; none while decoding or when the file can't be read.
  const std::optional<QImage>& picture() const { return picture_; }
  bool decoding() const { return decoding_; }
  TakeRendersPanel* rendersPanel() const { return panel_; }

  // Plays `render` in place of the picture, pausing and releasing the render played before.
  void play(const NativeTimelineVersion& render);

  void reject() override;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void showKeyframe();
  void decodePicture();
  void refresh();

  KeyframePreview preview_;
  StudioModel* studio_;
  Opener opener_;
  std::optional<std::string> playingID_;
  std::unique_ptr<VideoPlayer> player_;
  std::optional<QImage> picture_;
  bool decoding_ = false;
  std::shared_ptr<TakeThumbnailDecoder::Request> request_;

  QPushButton* showKeyframe_ = nullptr;
  QWidget* pictureView_ = nullptr;
  QLabel* unavailable_ = nullptr;
  QVideoWidget* video_ = nullptr;
  TakeRendersPanel* panel_ = nullptr;
};

}  // namespace vb

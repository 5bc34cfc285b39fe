#pragma once
// The main window's right-hand column: the inspector of the focused character or object, the
// details of the selected take, or a placeholder. It keeps no state beyond what is on screen;
// everything is read from the studio model on each model change (one pass per turn of the event
// loop). The take's video row alone is read again every 0.25 s, on the session clock, because the
// video player's state cannot be observed. The keyframe picture is decoded off the main thread
// by the shared thumbnail decoder whenever the keyframe file changes. Main thread only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QScrollArea>

#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vb {

class MainWindowState;
class StudioModel;
class TakeAudioRow;
class TakeVideoRow;
class TaskControl;

class TakeDetailPane : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr const char* renderFromID = "c_2f4ea70a35032134";
  static constexpr const char* keyframesID = "c_5b7b846aa520781a";
  static constexpr const char* editTakeID = "c_bd8a3bfb24bfe7c9";
  static constexpr const char* play3DID = "c_9be3d9e558a51476";
  static constexpr const char* render3DID = "c_f54286611dde9a80";
  static constexpr const char* openInStageID = "c_53ae41509400407c";

  // `studio` and `state` outlive the pane.
  TakeDetailPane(StudioModel& studio, MainWindowState& state, QWidget* parent = nullptr);
  ~TakeDetailPane() override;

  // Which inspector is on screen: "character:" or "object:" and the name, "take:" and the take's
  // id, or the empty text for the placeholder. Another identity is another inspector.
  const QString& inspectorIdentity() const { return identity_; }
  QWidget* inspector() const { return inspector_; }
  // Shows what the model holds now; model changes call it on the next turn of the event loop.
  void refresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Details;

  void schedule();
  QString wantedIdentity() const;
  QWidget* buildPlaceholder();
  QWidget* buildCastInspector(const QString& identity);
  QWidget* buildTake(const Take& take);
  void applyTake(const Take& take);
  void chooseBasis(bool stage);
  void followKeyframe();
  void showKeyframe();
  QCoro::Task<> pollVideo(std::shared_ptr<TaskControl> control);
  void stopPolling();

  StudioModel& studio_;
  MainWindowState& state_;
  QVBoxLayout* column_;
  QWidget* inspector_ = nullptr;
  QString identity_;
  std::unique_ptr<Details> details_;
  std::shared_ptr<TaskControl> poll_;
  bool scheduled_ = false;
  // The keyframe file asked of the decoder, and its picture once decoded.
  std::optional<std::filesystem::path> keyframeFile_;
  std::shared_ptr<TakeThumbnailDecoder::Request> keyframeRequest_;
  std::optional<QImage> keyframeImage_;
};

}  // namespace vb

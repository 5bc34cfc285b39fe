#pragma once
// The program monitor, the left pane of the timeline window: the "Program Monitor" header with
// the preview picker, the viewer (the player's picture, the take's keyframe still or a
// placeholder, always with a caption badge at its lower left), the transport row and, while the
// model has one, its message. It keeps no state of its own: it follows the model on every change
// and calls its operations. Its buttons take no focus, so Space always reaches the window's play
// shortcut; each shortcut acts only while its button is enabled.
#include <filesystem>
#include <string>

#include <QImage>
#include <QUuid>
#include <QWidget>
#include <QCoro/QCoroTask>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;
class QSlider;

namespace vb {

class NativeTimelineModel;
class NativeTimelineView;
class TakeThumbnail;
class TimelinePlayer;

// The frame at the play head, shown over the player until the player's own first frame for the
// current item arrives: Qt's video widget shows nothing after a paused seek before playback.
class TimelinePausedFrame : public QWidget {
  Q_OBJECT
 public:
  explicit TimelinePausedFrame(QWidget* parent = nullptr);
  void setImage(QImage image);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

class TimelineMonitor : public QWidget {
  Q_OBJECT
 public:
  enum class Content { player, still, placeholder };

  explicit TimelineMonitor(NativeTimelineView& view, QWidget* parent = nullptr);
  ~TimelineMonitor() override;

  // Follows the model: content, badge, enabling, clock, speed, volume and message.
  void reload();

  // What the viewer shows for the model as it is now.
  static Content content(const NativeTimelineModel& model);
  static std::string badge(const NativeTimelineModel& model);
  static std::string placeholderText(const NativeTimelineModel& model);
  // The clock item: the play head and the page's length.
  static std::string clockText(const NativeTimelineModel& model);

  Content shownContent() const { return shown_; }
  QWidget* viewer() const { return viewer_; }
  TimelinePausedFrame* pausedFrame() const { return pausedFrame_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The pane's rounded fill, the window background a level down.
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildViewer();
  QWidget* buildTransport();
  QWidget* buildMessage();
  void addShortcuts();
  void layViewer();
  void showContent(Content content);
  // Keeps the paused picture in step with the current item and the play head.
  void followPausedFrame();
  QCoro::Task<> decodePausedFrame(std::filesystem::path file, double seconds, QUuid request);

  NativeTimelineView& view_;
  NativeTimelineModel& model_;
  QComboBox* preview_ = nullptr;
  QWidget* viewer_ = nullptr;
  TimelinePlayer* player_ = nullptr;
  TimelinePausedFrame* pausedFrame_ = nullptr;
  TakeThumbnail* still_ = nullptr;
  QWidget* placeholder_ = nullptr;
  QLabel* placeholderText_ = nullptr;
  QLabel* badge_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* play_ = nullptr;
  QPushButton* playTake_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* clock_ = nullptr;
  QComboBox* speed_ = nullptr;
  QSlider* volume_ = nullptr;
  QWidget* messageStrip_ = nullptr;
  QScrollArea* messageScroll_ = nullptr;
  QLabel* message_ = nullptr;
  Content shown_ = Content::placeholder;
  bool contentSet_ = false;
  bool playingShown_ = false;
  QUuid frameRequest_;
  bool frameArrived_ = false;
  std::string decodeKey_;
};

}  // namespace vb

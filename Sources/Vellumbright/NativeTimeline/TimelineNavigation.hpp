#pragma once
// How the user moves through a chapter and through the loaded page from the timeline track:
// the header's navigation bar (page back and forward by 50, the take-number field with Go, the
// zoom slider with Fit) and the playhead scrubber over the loaded page. Both read and write the
// window's `TimelineViewState` and drive the player model; neither keeps state of its own.
#include <memory>

#include <QSlider>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vb {

class NativeTimelineModel;
class TimelineViewState;

class TimelineNavigationBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* previousID = "c_502d8be9807661f4";
  static constexpr const char* fieldID = "c_38148843411b6acf";
  static constexpr const char* submitID = "c_6b724a944116a8c4";
  static constexpr const char* goID = "c_23e3c28811c96b9b";
  static constexpr const char* nextID = "c_975e32489175590";
  static constexpr const char* zoomID = "c_e41522db14afc351";
  static constexpr const char* fitID = "c_108af18b653444d8";
  // The zoom slider's steps per unit of zoom.
  static constexpr int zoomSteps = 100;

  TimelineNavigationBar(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state,
                        QWidget* parent = nullptr);

  // The row the controls sit in, led by a flexible space; the track puts its selection controls
  // in front of them.
  QHBoxLayout* row() const { return row_; }
  // Reads the model and the state again.
  void refresh();
  // Loads the page holding the typed take number; anything but a number above 0 does nothing.
  void jumpToTake();

 private:
  std::shared_ptr<NativeTimelineModel> model_;
  TimelineViewState& state_;
  QHBoxLayout* row_ = nullptr;
  QPushButton* previous_ = nullptr;
  QLineEdit* field_ = nullptr;
  QPushButton* go_ = nullptr;
  QPushButton* next_ = nullptr;
  QSlider* zoom_ = nullptr;
  QPushButton* fit_ = nullptr;
};

// The playhead slider over 0 … D seconds of the loaded page. A drag pauses the model, moves
// only the track's playhead while it lasts, and on release makes the take under the playhead
// current at that point, playing on when playback ran before. A click on the groove jumps there
// and counts as a whole drag.
class TimelineScrubber : public QSlider {
  Q_OBJECT
 public:
  static constexpr const char* scrubberID = "c_8b0e2a205e800fec";
  // Slider steps per second.
  static constexpr int stepsPerSecond = 1000;

  TimelineScrubber(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state, QWidget* parent = nullptr);

  void refresh();
  // The page time of a slider value; the slider's end is exactly the page's end.
  double timeOf(int value) const;

 private:
  void begin();
  void move(int value);
  void end();

  std::shared_ptr<NativeTimelineModel> model_;
  TimelineViewState& state_;
  bool dragging_ = false;
};

}  // namespace vb

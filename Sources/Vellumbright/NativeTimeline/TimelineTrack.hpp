#pragma once
// The lower band of the timeline window: the header row with the navigation bar, the playhead
// scrubber, the take strip in its scroll view and the footer with the gesture hint and a spinner
// while the model is busy. It follows the model's and the window state's `changed()`.
#include <memory>

#include <QWidget>

class QLabel;
class QProgressBar;

namespace vb {

class NativeTimelineModel;
class TakeThumbnailDecoder;
class TimelineNavigationBar;
class TimelineScrubber;
class TimelineStripView;
class TimelineViewState;

class TimelineTrack : public QWidget {
  Q_OBJECT
 public:
  TimelineTrack(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state, QWidget* parent = nullptr,
                TakeThumbnailDecoder* decoder = nullptr);

  TimelineNavigationBar* navigation() const { return navigation_; }
  TimelineScrubber* scrubber() const { return scrubber_; }
  TimelineStripView* stripView() const { return stripView_; }
  QLabel* footer() const { return footer_; }
  QProgressBar* spinner() const { return spinner_; }

  void refresh();

 private:
  std::shared_ptr<NativeTimelineModel> model_;
  TimelineViewState& state_;
  TimelineNavigationBar* navigation_ = nullptr;
  TimelineScrubber* scrubber_ = nullptr;
  TimelineStripView* stripView_ = nullptr;
  QLabel* footer_ = nullptr;
  QProgressBar* spinner_ = nullptr;
};

}  // namespace vb

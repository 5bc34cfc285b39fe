#pragma once
// The lower band of the timeline window, top to bottom: the banner of voice changes waiting for
// review (only while there are some), the header row (the navigation bar, which the window leads
// with its selection controls), the playhead scrubber, the take strip in its scroll view and the footer
// with the gesture hint and a spinner while the model is busy. It follows the model's and the
// window state's `changed()`.
#include <memory>

#include <QWidget>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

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

  static constexpr const char* reviewVoicesID = "c_81b7527b9e48d11e";

  // The banner of voice changes waiting for review; hidden (taking no space) while there are none.
  QFrame* voiceBanner() const { return voiceBanner_; }
  QLabel* voiceBannerText() const { return voiceText_; }
  TimelineNavigationBar* navigation() const { return navigation_; }
  TimelineScrubber* scrubber() const { return scrubber_; }
  TimelineStripView* stripView() const { return stripView_; }
  QLabel* footer() const { return footer_; }
  QProgressBar* spinner() const { return spinner_; }

  void refresh();

 private:
  std::shared_ptr<NativeTimelineModel> model_;
  TimelineViewState& state_;
  QFrame* voiceBanner_ = nullptr;
  QLabel* voiceText_ = nullptr;
  QPushButton* reviewVoices_ = nullptr;
  TimelineNavigationBar* navigation_ = nullptr;
  TimelineScrubber* scrubber_ = nullptr;
  TimelineStripView* stripView_ = nullptr;
  QLabel* footer_ = nullptr;
  QProgressBar* spinner_ = nullptr;
};

}  // namespace vb

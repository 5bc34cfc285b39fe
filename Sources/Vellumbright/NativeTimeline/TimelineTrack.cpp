#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"

namespace vb {

TimelineTrack::TimelineTrack(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state, QWidget* parent,
                             TakeThumbnailDecoder* decoder)
    : QWidget(parent), model_(std::move(model)), state_(state) {
  setObjectName("timelineTrack");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);

  navigation_ = new TimelineNavigationBar(model_, state_, this);
  stack->addWidget(navigation_);
  scrubber_ = new TimelineScrubber(model_, state_, this);
  stack->addWidget(scrubber_);
  stripView_ = new TimelineStripView(*model_, state_, this, decoder);
  stack->addWidget(stripView_);

  auto* footerRow = new QHBoxLayout;
  footerRow->setContentsMargins(0, 0, 0, 0);
  footer_ = new QLabel(TimelineTrackLayout::footerText, this);
  footer_->setObjectName("timelineFooter");
  footer_->setTextFormat(Qt::PlainText);
  QFont caption = footer_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.8);
  footer_->setFont(caption);
  QPalette secondary = footer_->palette();
  QColor grey = secondary.color(QPalette::WindowText);
  grey.setAlphaF(0.55F);
  secondary.setColor(QPalette::WindowText, grey);
  footer_->setPalette(secondary);
  footerRow->addWidget(footer_);
  footerRow->addStretch(1);
  spinner_ = new QProgressBar(this);
  spinner_->setObjectName("timelineBusy");
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(40, 8);
  footerRow->addWidget(spinner_);
  stack->addLayout(footerRow);

  connect(model_.get(), &NativeTimelineModel::changed, this, &TimelineTrack::refresh);
  connect(&state_, &TimelineViewState::changed, this, &TimelineTrack::refresh);
  refresh();
}

void TimelineTrack::refresh() {
  navigation_->refresh();
  scrubber_->refresh();
  stripView_->refresh();
  spinner_->setVisible(model_->busy());
}

}  // namespace vb

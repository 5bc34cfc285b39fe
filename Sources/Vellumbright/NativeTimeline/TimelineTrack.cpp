/*
 * Builds the track's column of widgets once, in the constructor, and from then on only pushes
 * values into them. Changes in the model and in the window state both arrive through `changed()`
 * at the same refresh(), which sets the banner and spinner itself and passes the call on to the
 * navigation bar, scrubber and strip. The button in the banner works the other way, pausing the
 * model and writing to the shared window state.
 */
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"

namespace vb {

// The parameter is empty once moved from, so the body has to use `model_`. `state` is kept by
// reference and must outlive the track.
TimelineTrack::TimelineTrack(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state, QWidget* parent,
                             TakeThumbnailDecoder* decoder)
    : QWidget(parent), model_(std::move(model)), state_(state) {
  setObjectName("timelineTrack");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);

  voiceBanner_ = new QFrame(this);
  voiceBanner_->setObjectName("timelineVoiceBanner");
  // The selector matches the object name set above, so the tint and rounding stay off the labels
  // and button inside; rename both together.
  voiceBanner_->setStyleSheet("#timelineVoiceBanner { background-color: rgba(255, 149, 0, 26); border-radius: 8px; }");
  auto* bannerRow = new QHBoxLayout(voiceBanner_);
  bannerRow->setContentsMargins(10, 10, 10, 10);
  bannerRow->setSpacing(10);
  auto* bannerSymbol = new QLabel(voiceBanner_);
  bannerSymbol->setProperty("symbol", QString("waveform.badge.exclamationmark"));
  bannerSymbol->setPixmap(tintedSymbol("waveform.badge.exclamationmark", QColor(255, 149, 0), 16));
  bannerRow->addWidget(bannerSymbol);
  voiceText_ = new QLabel(voiceBanner_);
  voiceText_->setObjectName("timelineVoiceBannerText");
  voiceText_->setTextFormat(Qt::PlainText);
  // The whole sentence shows: it wraps rather than being cut short.
  voiceText_->setWordWrap(true);
  voiceText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  bannerRow->addWidget(voiceText_, 1);
  reviewVoices_ = new QPushButton("Review Voice Changes\u2026", voiceBanner_);
  reviewVoices_->setObjectName(reviewVoicesID);
  reviewVoices_->setAutoDefault(false);
  // Tab reaches the button, but a click on it leaves the keyboard focus where it was.
  reviewVoices_->setFocusPolicy(Qt::TabFocus);
  bannerRow->addWidget(reviewVoices_);
  connect(reviewVoices_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_voice_dialog", "native_timeline_view", reviewVoicesID, "button");
    // Playback stops before the review state is set, so whatever reacts to that state finds the
    // model already paused.
    model_->pause();
    state_.setReviewingVoices(true);
  });
  stack->addWidget(voiceBanner_);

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
  // Fades the palette's own text colour instead of naming a grey, so the hint starts from the
  // theme's colour.
  grey.setAlphaF(0.55F);
  secondary.setColor(QPalette::WindowText, grey);
  footer_->setPalette(secondary);
  footerRow->addWidget(footer_);
  footerRow->addStretch(1);
  spinner_ = new QProgressBar(this);
  spinner_->setObjectName("timelineBusy");
  // An empty range turns the bar into an endless busy indicator with no percentage.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(40, 8);
  footerRow->addWidget(spinner_);
  stack->addLayout(footerRow);

  connect(model_.get(), &NativeTimelineModel::changed, this, &TimelineTrack::refresh);
  connect(&state_, &TimelineViewState::changed, this, &TimelineTrack::refresh);
  // The signals report only later changes, so the first values are filled in here.
  refresh();
}

// Safe to repeat: it reads the current state afresh and keeps nothing between calls. With nothing
// pending the banner is hidden and its old text left alone.
void TimelineTrack::refresh() {
  const int pending = state_.pendingVoices();
  voiceBanner_->setVisible(pending >= 1);
  if (pending >= 1) {
    const QString text = QString::fromStdString(TimelineTrackLayout::voiceBannerText(pending));
    if (voiceText_->text() != text) voiceText_->setText(text);
  }
  navigation_->refresh();
  scrubber_->refresh();
  stripView_->refresh();
  spinner_->setVisible(model_->busy());
}

}  // namespace vb

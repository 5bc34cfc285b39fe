/*
 * Builds two controls over one shared model and view state: a row that pages, jumps and zooms, and
 * a slider for the playhead. Paging and jumping start a load on the model; zoom, the typed number
 * and the scrub time are written to the view state. refresh() goes the other way and copies model
 * and state back into the widgets, taking care not to disturb typing or a drag in progress. A
 * scrub runs begin, move and end in that order, and the model learns the new place in end.
 */
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"

#include <algorithm>
#include <cmath>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalBlocker>
#include <QCoro/QCoroTask>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"

namespace vb {
namespace {

constexpr const char* view = "native_timeline_view";

// Runs a page load to its end whatever becomes of the track; the model stays alive meanwhile.
QCoro::Task<> loadPage(std::shared_ptr<NativeTimelineModel> model, std::optional<std::int64_t> offset,
                       std::optional<std::int64_t> number) {
  // Callers drop the returned task without awaiting it, and a QCoro task runs on when dropped. The
  // by-value shared pointer sits in the coroutine frame and so holds the model until the load is
  // done.
  co_await model->load(offset, number);
}

// The left button moves the handle to the click at once, so a click on the groove is a whole
// drag (press, move, release) rather than a page step that reports neither press nor release.
class AbsoluteClickStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

QPushButton* smallButton(const QString& title, const char* id, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(id);
  // An auto-default button in a dialog would answer Return, which the take field uses for its own
  // jump.
  button->setAutoDefault(false);
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

}  // namespace

// ---- Navigation bar

TimelineNavigationBar::TimelineNavigationBar(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state,
                                             QWidget* parent)
    : QWidget(parent), model_(std::move(model)), state_(state) {
  setObjectName("timelineNavigation");
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(10);
  row_->addSpacing(2);
  row_->addStretch(1);

  previous_ = smallButton("Previous 50", previousID, this);
  row_->addWidget(previous_);
  connect(previous_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("previous_50", view, previousID, "button");
    loadPage(model_, model_->offset() - 50, std::nullopt);
  });

  field_ = new QLineEdit(this);
  field_->setObjectName(fieldID);
  field_->setPlaceholderText("Take #");
  field_->setAccessibleName("Take #");
  field_->setFixedWidth(55);
  field_->setText(QString::fromStdString(state_.jump()));
  row_->addWidget(field_);
  // textEdited reports typing but not setText(), so the text that refresh() writes back does not
  // return here as an edit. The refresh below lets Go follow the new text.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    state_.setJump(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_take", view, fieldID, "text_field");
    refresh();
  });
  // Return jumps even while Go is disabled; the model lets the newest load win.
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    VellumbrightAnalytics::record("submit_native_timeline_view", view, submitID, "on_submit");
    jumpToTake();
  });

  go_ = smallButton("Go", goID, this);
  row_->addWidget(go_);
  connect(go_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("go", view, goID, "button");
    jumpToTake();
  });

  next_ = smallButton("Next 50", nextID, this);
  row_->addWidget(next_);
  connect(next_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("next_50", view, nextID, "button");
    loadPage(model_, model_->offset() + 50, std::nullopt);
  });

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Sunken);
  divider->setFixedHeight(18);
  row_->addWidget(divider);

  auto* zoomMark = new QLabel(this);
  zoomMark->setObjectName("timelineZoomMark");
  zoomMark->setPixmap(symbolIcon("minus.magnifyingglass").pixmap(14, 14));
  row_->addWidget(zoomMark);

  zoom_ = new QSlider(Qt::Horizontal, this);
  zoom_->setObjectName(zoomID);
  zoom_->setAccessibleName("Timeline zoom");
  zoom_->setFixedWidth(85);
  // The slider works in whole hundredths of a zoom unit: zoom 1.5 is 150, a single step moves 25
  // (a quarter unit) and a page step 100 (one unit).
  zoom_->setRange(static_cast<int>(TimelineTrackLayout::minimumZoom * zoomSteps),
                  static_cast<int>(TimelineTrackLayout::maximumZoom * zoomSteps));
  zoom_->setSingleStep(zoomSteps / 4);
  zoom_->setPageStep(zoomSteps);
  row_->addWidget(zoom_);
  connect(zoom_, &QSlider::valueChanged, this, [this](int value) {
    const double zoom = std::clamp(static_cast<double>(value) / zoomSteps, TimelineTrackLayout::minimumZoom,
                                   TimelineTrackLayout::maximumZoom);
    if (zoom == state_.zoom()) return;
    state_.setZoom(zoom);
    VellumbrightAnalytics::changed("change_zoom", view, zoomID, "slider", std::nullopt);
  });

  fit_ = smallButton("Fit", fitID, this);
  fit_->setToolTip("Fit this page in the timeline");
  row_->addWidget(fit_);
  connect(fit_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("fit", view, fitID, "button");
    // The state is set first and refresh() then moves the slider with its signals blocked, so Fit
    // is not reported as a zoom change too.
    state_.setZoom(1.0);
    refresh();
  });

  refresh();
}

void TimelineNavigationBar::refresh() {
  const auto& model = *model_;
  previous_->setEnabled(TimelineTrackLayout::previousEnabled(model.offset(), model.loading(), model.busy()));
  next_->setEnabled(
      TimelineTrackLayout::nextEnabled(model.offset(), model.items().size(), model.total(), model.loading(), model.busy()));
  go_->setEnabled(TimelineTrackLayout::goEnabled(state_.jump(), model.loading(), model.busy()));
  const QString jump = QString::fromStdString(state_.jump());
  // setText() puts the cursor at the end, so writing an unchanged text would throw off someone
  // typing in the middle of the number.
  if (field_->text() != jump) field_->setText(jump);
  // Rounds, as 1.15 * 100 comes out just under 115 and a plain cast would give 114.
  const int zoom = static_cast<int>(std::lround(state_.zoom() * zoomSteps));
  if (zoom_->value() != zoom && !zoom_->isSliderDown()) {
    // Unblocked, the change would run the slider's own handler and write its coarser value back: a
    // zoom of 1.234 would turn into 1.23.
    const QSignalBlocker quiet(zoom_);
    zoom_->setValue(zoom);
  }
}

void TimelineNavigationBar::jumpToTake() {
  const auto number = TimelineTrackLayout::jumpTarget(state_.jump());
  if (!number) return;
  loadPage(model_, std::nullopt, number);
}

// ---- Scrubber

TimelineScrubber::TimelineScrubber(std::shared_ptr<NativeTimelineModel> model, TimelineViewState& state,
                                   QWidget* parent)
    : QSlider(Qt::Horizontal, parent), model_(std::move(model)), state_(state) {
  setObjectName(scrubberID);
  setAccessibleName("Timeline playhead");
  auto* style = new AbsoluteClickStyle;
  // setStyle() does not take ownership; as a child, the style is deleted with the slider.
  style->setParent(this);
  setStyle(style);
  setFocusPolicy(Qt::TabFocus);
  // A press on the groove has already moved the handle there.
  connect(this, &QSlider::sliderPressed, this, [this] {
    begin();
    move(sliderPosition());
  });
  connect(this, &QSlider::sliderMoved, this, [this](int value) { move(value); });
  connect(this, &QSlider::sliderReleased, this, [this] { end(); });
  // Keys and wheel move the value without a press: each step is a whole scrub of its own.
  connect(this, &QAbstractSlider::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderMove || isSliderDown()) return;
    begin();
    // At this signal sliderPosition() already holds the new place, while value() still has the old
    // one.
    move(sliderPosition());
    end();
  });
  refresh();
}

double TimelineScrubber::timeOf(int value) const {
  const double total = TimelineTrackLayout::totalDuration(model_->spans());
  // The last step stands for the exact end: a total of 12.3454 s gives a maximum of 12345, which
  // divided back would stop 0.0004 s short.
  if (value >= maximum()) return total;
  return std::clamp(static_cast<double>(value) / stepsPerSecond, 0.0, total);
}

// Does nothing when a drag is already running: a second pass would read playing() after the pause
// and lose the wish to resume. For the same reason playing() is read before pause().
void TimelineScrubber::begin() {
  if (dragging_) return;
  dragging_ = true;
  state_.setResumeAfterScrub(model_->playing());
  model_->pause();
}

void TimelineScrubber::move(int value) {
  if (!dragging_) begin();
  state_.setScrub(timeOf(value));
  VellumbrightAnalytics::changed("change_binding_get_scrub_model__aee6c5ec", "native_timeline_view", scrubberID,
                                 "slider", std::nullopt);
}

// dragging_ drops first, or the refresh at the end would return early. Time and resume flag are
// read before the scrub is cleared. Without a landing nothing is activated, and the slider goes
// back to the model's position.
void TimelineScrubber::end() {
  if (!dragging_) return;
  dragging_ = false;
  const double time = state_.scrub() ? *state_.scrub() : model_->position();
  const auto landing = TimelineTrackLayout::scrubLanding(model_->spans(), time, model_->selectedIndex());
  const bool resume = state_.resumeAfterScrub();
  // Cleared first, so the activation's changes already show the model's playhead.
  state_.setScrub(std::nullopt);
  if (landing) model_->activate(landing->index, landing->local, resume, landing->keepVersion);
  refresh();
}

void TimelineScrubber::refresh() {
  const auto spans = model_->spans();
  const double total = TimelineTrackLayout::totalDuration(spans);
  setEnabled(!model_->items().empty());
  // At least 1, so an empty page of 0 s still has a range; 2.5 s gives 2500.
  const int top = std::max(static_cast<int>(std::lround(total * stepsPerSecond)), 1);
  // During a drag the handle belongs to the pointer; the enabling above still follows the page.
  if (dragging_) return;
  const double time = state_.scrub() ? *state_.scrub() : model_->position();
  const QSignalBlocker quiet(this);
  if (maximum() != top) setRange(0, top);
  setValue(std::clamp(static_cast<int>(std::lround(time * stepsPerSecond)), 0, top));
}

}  // namespace vb

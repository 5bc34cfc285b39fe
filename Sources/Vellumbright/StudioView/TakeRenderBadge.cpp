/*
 * Draws a take's render state as a capsule with a symbol, a label, a detail text and a cancel
 * button. refresh() rebuilds all of these from the stored state and entry date; it runs at
 * construction, on setState(), and from a coroutine that moves the date on every 30 seconds. A
 * press on the button calls the owner's action directly for a queued take and goes through a
 * confirmation alert otherwise. Cancelling does not alter the badge's own state, which changes
 * only when the owner calls setState().
 */
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/TakeCard/RenderEstimate.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_render_badge";
constexpr const char* capsuleCancel = "c_4ff0bd10a0e67c07";
constexpr const char* alertCancel = "c_e5fd3ffdcf12242a";
constexpr const char* alertKeep = "c_9d2cea4b52da4f45";
// Serves both as the length of each sleep and as the step added to the entry date, so the two stay
// equal.
constexpr double refreshSeconds = 30;

using Phase = NativeTakeRenderState::Phase;

// Only the queued phase has a fixed colour; the others follow the palette's highlight.
QColor phaseColour(Phase phase, const QWidget* widget) {
  if (phase == Phase::queued) return QColor(255, 149, 0);
  return widget->palette().color(QPalette::Highlight);
}

QString phaseSymbol(Phase phase) {
  switch (phase) {
    case Phase::queued:
      return "clock";
    case Phase::rendering:
      return "play.rectangle.on.rectangle";
    case Phase::finishing:
      return "waveform";
  }
  return "clock";
}

double systemDate() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Takes its arguments by value because they must live in the coroutine's frame across each wait;
// references to the caller's locals would dangle. The badge is held weakly, so the loop does not
// depend on it staying alive.
QCoro::Task<> tick(QPointer<TakeRenderBadge> badge, std::shared_ptr<SessionTimers> timers,
                   std::shared_ptr<TaskControl> control, std::function<void(double)> advance) {
  while (badge && !control->isCancelled()) {
    auto sleeping = timers->sleep(refreshSeconds, control);
    const bool slept = co_await sleeping;
    // The badge may have been destroyed or the ticking cancelled during the wait, so everything is
    // tested again before advance() is called.
    if (!slept || !badge || control->isCancelled()) co_return;
    advance(refreshSeconds);
  }
}

}  // namespace

TakeRenderBadge::TakeRenderBadge(NativeTakeRenderState state, std::function<void()> cancel,
                                 std::shared_ptr<SessionTimers> timers, Clock clock, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), cancel_(std::move(cancel)), timers_(std::move(timers)) {
  setObjectName("takeRenderBadge");
  if (!timers_) timers_ = std::make_shared<RealSessionTimers>();
  // The clock is read only here; later dates come from adding the refresh interval.
  entryDate_ = clock ? clock() : systemDate();
  setToolTip("Estimated from this computer\u2019s recent render times and queue speed; updates as renders finish.");
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(6);
  QFont caption = font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  // Set on the badge so that its child labels inherit the smaller size; only the phase label gets
  // a font of its own.
  setFont(caption);
  symbol_ = new QLabel;
  symbol_->setObjectName("renderBadgeSymbol");
  row->addWidget(symbol_, 0, Qt::AlignVCenter);
  label_ = new QLabel;
  label_->setObjectName("renderBadgeLabel");
  label_->setTextFormat(Qt::PlainText);
  QFont semibold = caption;
  semibold.setWeight(QFont::DemiBold);
  label_->setFont(semibold);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  detail_ = new QLabel;
  detail_->setObjectName("renderBadgeDetail");
  detail_->setTextFormat(Qt::PlainText);
  row->addWidget(detail_, 0, Qt::AlignVCenter);
  cancelButton_ = new QToolButton;
  cancelButton_->setObjectName(capsuleCancel);
  cancelButton_->setAutoRaise(true);
  cancelButton_->setIconSize(QSize(12, 12));
  cancelButton_->setStyleSheet("QToolButton { border: none; padding: 0px; }");
  row->addWidget(cancelButton_, 0, Qt::AlignVCenter);
  connect(cancelButton_, &QToolButton::clicked, this, &TakeRenderBadge::cancelPressed);

  // Fills in the first texts now, as the first tick comes only after a full interval.
  refresh();
  startTicking();
}

TakeRenderBadge::~TakeRenderBadge() {
  if (ticking_) ticking_->cancel();
  // The alert's parent is the window, not the badge, so it would otherwise stay up after the badge
  // is gone. Deferred deletion also works if one of the alert's own click handlers led here.
  if (alert_) alert_->deleteLater();
}

void TakeRenderBadge::startTicking() {
  ticking_ = std::make_shared<TaskControl>();
  QPointer<TakeRenderBadge> self(this);
  // The returned task is not kept: a QCoro task starts at once and runs on without its handle, and
  // ticking_ is what stops it. An entry date of 1000 becomes 1030, then 1060.
  tick(self, timers_, ticking_, [self](double seconds) {
    if (!self) return;
    self->entryDate_ += seconds;
    self->refresh();
  });
}

// Leaves the entry date and the running sleep alone, so a new completion is measured from the
// latest entry rather than from the moment of this call.
void TakeRenderBadge::setState(NativeTakeRenderState state, std::function<void()> cancel) {
  state_ = std::move(state);
  cancel_ = std::move(cancel);
  refresh();
}

std::string TakeRenderBadge::estimate(std::optional<double> completion, double now) {
  return RenderEstimate::estimate(completion, now);
}

std::string TakeRenderBadge::label(const NativeTakeRenderState& state) {
  switch (state.phase) {
    case Phase::queued:
      // The place is optional: 3 gives "In queue · #3", and without one the text is just "In
      // queue".
      return state.position ? "In queue \u00b7 #" + std::to_string(*state.position) : std::string("In queue");
    case Phase::rendering:
      return "Rendering";
    case Phase::finishing:
      return "Finishing";
  }
  return {};
}

void TakeRenderBadge::refresh() {
  const QColor colour = phaseColour(state_.phase, this);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, colour);
  symbol_->setPalette(palette);
  label_->setPalette(palette);
  QColor faded = colour;
  faded.setAlphaF(0.75);
  QPalette secondary = palette;
  secondary.setColor(QPalette::WindowText, faded);
  detail_->setPalette(secondary);
  symbol_->setPixmap(tintedSymbol(phaseSymbol(state_.phase), colour, 12));
  label_->setText(QString::fromStdString(label(state_)));
  // A halt takes precedence, so no completion time is shown even if the state still carries one.
  detail_->setText(QString::fromStdString(state_.halted ? std::string("\u00b7 rendering halted")
                                                        : estimate(state_.estimatedCompletion, entryDate_)));
  const bool queued = state_.phase == Phase::queued;
  cancelButton_->setIcon(symbolIcon("xmark.circle.fill"));
  cancelButton_->setToolTip(queued ? "Remove this take from the render queue" : "Cancel this take\u2019s render");
  cancelButton_->setAccessibleName(queued ? "Remove from the render queue" : "Cancel render");
  cancelButton_->setVisible(cancel_ && !state_.jobIDs.empty());
  // The capsule's fill depends on the phase and is painted by hand, so it needs its own repaint.
  update();
}

// Recorded at the press, before any question. For a running render, confirming in the alert
// records the same event again under the alert's own control.
void TakeRenderBadge::cancelPressed() {
  VellumbrightAnalytics::record("cancel_render", view, capsuleCancel, "button");
  if (state_.phase == Phase::queued) {
    if (cancel_) cancel_();
    return;
  }
  confirm();
}

void TakeRenderBadge::confirm() {
  // Allows one alert at a time; a second press brings the open one forward. The pointer goes null
  // once the closed alert is deleted, and a new one can then be built.
  if (alert_) {
    alert_->raise();
    return;
  }
  auto* alert = new QMessageBox(QMessageBox::Warning, "Cancel this take\u2019s render?",
                                "Cancel this take\u2019s render?", QMessageBox::NoButton, window());
  alert->setObjectName("cancelRenderAlert");
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(
      "It is already on a render server. Cancellation is sent there; the server may still finish or bill it, and its "
      "video is not attached.");
  auto* cancelRender = alert->addButton("Cancel Render", QMessageBox::DestructiveRole);
  cancelRender->setObjectName(alertCancel);
  auto* keep = alert->addButton("Keep Rendering", QMessageBox::RejectRole);
  keep->setObjectName(alertKeep);
  // Keeping is both the default and the escape choice, so neither Return nor Escape cancels a
  // render by accident.
  alert->setDefaultButton(keep);
  alert->setEscapeButton(keep);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // The action is read when the answer comes: the owner may have handed a newer one meanwhile.
  QPointer<TakeRenderBadge> self(this);
  connect(cancelRender, &QAbstractButton::clicked, this, [self] {
    VellumbrightAnalytics::record("cancel_render", view, alertCancel, "button");
    if (self && self->cancel_) self->cancel_();
  });
  connect(keep, &QAbstractButton::clicked, this,
          [] { VellumbrightAnalytics::record("dismiss", view, alertKeep, "button"); });
  alert_ = alert;
  alert->open();
}

void TakeRenderBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = phaseColour(state_.phase, this);
  fill.setAlphaF(0.12);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Half the height makes the ends full semicircles: a 20-pixel badge gives a 19-pixel capsule
  // with a radius of 9.5.
  const double radius = capsule.height() / 2;
  painter.drawRoundedRect(capsule, radius, radius);
}

}  // namespace vb

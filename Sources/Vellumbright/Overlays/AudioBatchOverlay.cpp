/*
 * Shows the studio model's batch audio job on a dimmed card over its window, and passes a request
 * to stop back to the model. The constructor builds the card, subscribes to the model's batch
 * changes and shows whatever batch is there already. From then on present() copies each new batch
 * state into batch_ and redraws the card from it, while a one-second timer refreshes the elapsed
 * line between changes. Cancel and Escape share one path to the model, whose next change signal
 * brings the new state back to present().
 */
#include "Vellumbright/Overlays/AudioBatchOverlay.hpp"

#include <algorithm>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <fmt/format.h>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

// The tests run in order of precedence: a batch whose total is still below 1 reads "Finding the
// takes…" even when it is already cancelling.
std::string AudioBatchOverlay::statusLine(const AudioBatch& batch) {
  if (batch.total < 1) return "Finding the takes…";
  if (batch.cancelling) return "Stopping after this take…";
  std::string line = fmt::format("{} of {} takes done", batch.done, batch.total);
  if (!batch.current.empty()) line += " · now " + batch.current;
  return line;
}

std::string AudioBatchOverlay::elapsedLine(std::int64_t seconds) {
  // A start that lies ahead (the wall clock was set back) reads as no time yet.
  seconds = std::max<std::int64_t>(0, seconds);
  // The seconds are padded to two digits and the minutes are not: 65 gives "Elapsed 1:05".
  return fmt::format("Elapsed {}:{:02d}", seconds / 60, seconds % 60);
}

AudioBatchOverlay::AudioBatchOverlay(StudioModel& studio, QWidget* host, Clock now)
    : WindowOverlay(host), studio_(studio), now_(std::move(now)) {
  // An empty function is replaced here, so refreshElapsed() can call now_ without a test.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  setObjectName(backdropID);

  card_ = new OverlayCard(20, this);
  card_->setObjectName("audioBatchCard");
  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(12);
  title_ = sheetLabels::heading("", "audioBatchTitle", 1.1);
  stack->addWidget(title_);
  bar_ = new QProgressBar;
  bar_->setObjectName("audioBatchProgress");
  bar_->setTextVisible(false);
  stack->addWidget(bar_);
  status_ = sheetLabels::note("", "audioBatchStatus", 0.85);
  stack->addWidget(status_);
  note_ = sheetLabels::note("", "audioBatchNote", 0.85);
  stack->addWidget(note_);
  elapsed_ = sheetLabels::note("", "audioBatchElapsed", 0.85);
  stack->addWidget(elapsed_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName(cancelID);
  row->addWidget(cancel_);
  stack->addLayout(row);

  auto* centre = new QGridLayout(this);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(card_, 0, 0, Qt::AlignCenter);

  // The window's cancel key, live only while the overlay shows and is not stopping already.
  escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), host ? host : this);
  escape_->setContext(Qt::WindowShortcut);
  escape_->setEnabled(false);
  connect(escape_, &QShortcut::activated, this, &AudioBatchOverlay::cancel);
  connect(cancel_, &QPushButton::clicked, this, &AudioBatchOverlay::cancel);

  ticker_ = new QTimer(this);
  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, &AudioBatchOverlay::refreshElapsed);

  AudioBatches& batches = studio_.audio();
  connect(&batches, &AudioBatches::audioBatchChanged, this,
          [this, &batches] { present(batches.audioBatch()); });
  // The signal reports only later changes, so a window opened during a running job needs this
  // first read to show it.
  present(batches.audioBatch());
}

// Stores the batch before anything else, because refreshElapsed() and cancel() both read batch_
// rather than an argument.
void AudioBatchOverlay::present(const std::optional<AudioBatch>& batch) {
  batch_ = batch;
  escape_->setEnabled(batch_ && !batch_->cancelling);
  // Returning before the texts are touched leaves the last title and status on the card while it
  // fades out.
  if (!batch_) {
    ticker_->stop();
    setShowing(false);
    return;
  }
  title_->setText(QString::fromStdString(batch_->title));
  if (batch_->total >= 1) {
    // The cap keeps the 64-bit total within the bar's int range. The range must be set before the
    // value, which is clamped to the new maximum: 13 done of 12 shows as 12.
    bar_->setRange(0, static_cast<int>(std::min<std::int64_t>(batch_->total, 1'000'000)));
    bar_->setValue(static_cast<int>(std::clamp<std::int64_t>(batch_->done, 0, bar_->maximum())));
  } else {
    // Qt draws a bar with an equal minimum and maximum of 0 as a busy indicator, which suits a
    // total not yet known.
    bar_->setRange(0, 0);
  }
  status_->setText(QString::fromStdString(statusLine(*batch_)));
  note_->setText(QString::fromStdString(batch_->detail.value_or(defaultNote)));
  elapsed_->setVisible(batch_->detail.has_value());
  if (!batch_->detail) elapsed_->clear();
  card_->setFixedWidth(batch_->detail ? 480 : 420);
  cancel_->setText(batch_->cancelling ? "Cancelling…" : "Cancel");
  cancel_->setEnabled(!batch_->cancelling);
  refreshElapsed();
  // Only a batch with a detail shows the elapsed line, so only then does the timer run. A running
  // timer is left alone, since starting it again at every change would put off its next tick.
  if (batch_->detail) {
    if (!ticker_->isActive()) ticker_->start();
  } else {
    ticker_->stop();
  }
  setShowing(true);
}

void AudioBatchOverlay::refreshElapsed() {
  if (!batch_ || !batch_->detail) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_() - batch_->started).count();
  elapsed_->setText(QString::fromStdString(elapsedLine(seconds)));
}

void AudioBatchOverlay::cancel() {
  // batch_ may already be cancelling when a second request comes; this test keeps it from being
  // recorded and sent again.
  if (!batch_ || batch_->cancelling) return;
  VellumbrightAnalytics::record("cancel", viewID, cancelID, "button");
  // The model marks its batch as stopping and asks the job to end after the take in progress.
  studio_.audio().cancel();
}

void AudioBatchOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.35 * 255)));
}

void AudioBatchOverlay::mousePressEvent(QMouseEvent* event) {
  // The backdrop takes the click and only notes it: the job goes on and the overlay stays.
  event->accept();
  if (batch_ && event->button() == Qt::LeftButton) {
    VellumbrightAnalytics::record("dismiss", viewID, backdropID, "on_tap_gesture");
  }
}

// Qt hands a mouse or wheel event that a widget ignores to its parent, here the host window;
// accepting it ends it at the backdrop.
void AudioBatchOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void AudioBatchOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void AudioBatchOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace vb

/*
 * Plays one render job's video file in a dialog. The constructor builds the widgets once with the
 * player area hidden; a showing with a file makes a new player, ties it to the video widget, loads
 * the file and starts it. A timer then copies the player's state into the button, slider and time
 * text four times a second, while button and slider act on the player directly. Hiding stops the
 * timer and pauses. A job without a file keeps the busy bar and gets no player, so the handlers
 * test for one first.
 */
#include "Vellumbright/RenderViews/RenderVideoSheet.hpp"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <fmt/format.h>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"

namespace vb {
namespace {

// Cuts to whole seconds and does not carry minutes into hours: 75.9 gives "1:15" and 3671 gives
// "61:11". NaN, infinite and negative values become 0 first, since casting them unchecked could be
// undefined or print a minus sign.
std::string clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto whole = static_cast<long long>(seconds);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

RenderVideoSheet::RenderVideoSheet(StudioModel& studio, NativeRenderJobRecord job, QWidget* parent)
    : QDialog(parent), studio_(studio), job_(std::move(job)) {
  setObjectName("renderVideoSheet");
  setWindowTitle("Render");
  setMinimumSize(720, 480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QString::fromStdString(fmt::format("Take {} \u00b7 {}", job_.takeNumber, job_.takeTitle)));
  title->setObjectName("videoTitle");
  title->setTextFormat(Qt::PlainText);
  QFont headline = title->font();
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  header->addWidget(title, 1);
  auto* done = new QPushButton("Done");
  done->setObjectName(doneID);
  done->setAutoDefault(false);
  header->addWidget(done);
  column->addLayout(header);

  spinner_ = new QProgressBar;
  spinner_->setObjectName("videoProgress");
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setMaximumWidth(200);
  column->addWidget(spinner_, 0, Qt::AlignHCenter);

  playerArea_ = new QWidget;
  playerArea_->setObjectName("videoPlayerArea");
  auto* playerColumn = new QVBoxLayout(playerArea_);
  playerColumn->setContentsMargins(0, 0, 0, 0);
  playerColumn->setSpacing(8);
  video_ = new QVideoWidget;
  video_->setObjectName("videoView");
  playerColumn->addWidget(video_, 1);
  auto* controls = new QHBoxLayout;
  playPause_ = new QPushButton;
  playPause_->setObjectName("videoPlayPause");
  playPause_->setAutoDefault(false);
  playPause_->setIcon(symbolIcon("pause.fill"));
  playPause_->setAccessibleName("Pause");
  controls->addWidget(playPause_);
  position_ = new QSlider(Qt::Horizontal);
  position_->setObjectName("videoPosition");
  // Counts in milliseconds. The range stays empty until `tick` has read a duration.
  position_->setRange(0, 0);
  controls->addWidget(position_, 1);
  time_ = new QLabel("0:00 / 0:00");
  time_->setObjectName("videoTime");
  controls->addWidget(time_);
  playerColumn->addLayout(controls);
  playerArea_->setVisible(false);
  column->addWidget(playerArea_, 1);
  column->addStretch(0);

  ticker_ = new QTimer(this);
  ticker_->setInterval(250);
  connect(ticker_, &QTimer::timeout, this, &RenderVideoSheet::tick);
  connect(done, &QPushButton::clicked, this, &RenderVideoSheet::reject);
  connect(playPause_, &QPushButton::clicked, this, [this] {
    if (!player_) return;
    if (player_->playing()) {
      player_->pause();
    } else {
      player_->play();
    }
    // Updates the icon at once instead of up to 250 ms later.
    tick();
  });
  // sliderMoved comes only from the user's dragging, so the setValue in `tick` does not seek the
  // player back to where it already is.
  connect(position_, &QSlider::sliderMoved, this, [this](int milliseconds) {
    if (player_) player_->seek(milliseconds / 1000.0);
  });
}

// Members are destroyed before the base class deletes the child widgets, so the player ends while
// `video_` still exists.
RenderVideoSheet::~RenderVideoSheet() {
  if (player_) player_->pause();
}

void RenderVideoSheet::reject() {
  VellumbrightAnalytics::record("done", viewID, doneID, "button");
  QDialog::reject();
}

void RenderVideoSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!job_.file) return;
  // Each showing plays from the start with a player of its own.
  if (player_) player_->pause();
  const auto& make = studio_.session().environment().makeVideoPlayer;
  player_ = make ? make() : makeMediaVideoPlayer();
  player_->showIn(video_);
  player_->playSound();
  player_->load(*job_.file);
  spinner_->setVisible(false);
  playerArea_->setVisible(true);
  player_->play();
  ticker_->start();
  tick();
}

// The paused player is kept until the next showing replaces it, so `player()` still answers after
// the sheet is hidden.
void RenderVideoSheet::hideEvent(QHideEvent* event) {
  ticker_->stop();
  if (player_) player_->pause();
  QDialog::hideEvent(event);
}

void RenderVideoSheet::tick() {
  if (!player_) return;
  const bool playing = player_->playing();
  playPause_->setIcon(symbolIcon(playing ? "pause.fill" : "play.fill"));
  playPause_->setAccessibleName(playing ? "Pause" : "Play");
  const double duration = player_->duration();
  const double position = player_->position();
  position_->setRange(0, static_cast<int>(std::max(0.0, duration) * 1000.0));
  // A handle held by the user is left alone; otherwise each tick would pull it from under the
  // mouse.
  if (!position_->isSliderDown()) position_->setValue(static_cast<int>(std::max(0.0, position) * 1000.0));
  time_->setText(QString::fromStdString(clock(position) + " / " + clock(duration)));
}

}  // namespace vb

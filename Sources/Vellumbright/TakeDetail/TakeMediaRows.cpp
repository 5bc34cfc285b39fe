/*
 * Builds two rows, each a flat button with a caption, that mirror and toggle the studio model's
 * audio and video players. Neither row owns playback: a press goes to the shared TakeMedia, and
 * refresh() reads the players back into icon, tooltip, accessible name and caption. The audio row
 * rewrites its texts on each refresh, while the video row first compares a small state code, which
 * keeps frequent polling cheap. Both constructors end in refresh(), so a row is filled in before
 * it is first shown.
 */
#include "Vellumbright/TakeDetail/TakeMediaRows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"

namespace vb {
namespace {

QToolButton* playerButton(const char* id) {
  auto* button = new QToolButton;
  button->setObjectName(id);
  button->setAutoRaise(true);
  button->setIconSize(QSize(28, 28));
  return button;
}

QLabel* playerCaption(const char* name) {
  auto* caption = new QLabel;
  caption->setObjectName(name);
  return caption;
}

// The button's own "symbol" property remembers which icon it has, so repeated refreshes don't
// build the same icon again. A new button lacks the property, which reads as empty text, and so
// gets its first icon.
void showSymbol(QToolButton* button, const char* symbol) {
  if (button->property("symbol").toString() == symbol) return;
  button->setProperty("symbol", symbol);
  button->setIcon(symbolIcon(symbol));
}

}  // namespace

TakeAudioRow::TakeAudioRow(StudioModel& studio, QWidget* parent) : QWidget(parent), studio_(studio) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  button_ = playerButton(buttonID);
  caption_ = playerCaption("takeAudioCaption");
  loading_ = new QProgressBar;
  loading_->setObjectName("takeAudioLoading");
  // Qt draws a bar whose range is 0 to 0 as a busy indicator, so no progress value is set.
  loading_->setRange(0, 0);
  loading_->setTextVisible(false);
  loading_->setFixedSize(40, 8);
  row->addWidget(button_);
  row->addWidget(caption_);
  row->addWidget(loading_);
  row->addStretch(1);
  connect(button_, &QToolButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_take_audio_playback", "studio_view", buttonID, "button");
    studio_.media().toggleTakeAudio();
  });
  refresh();
}

void TakeAudioRow::refresh() {
  TakeMedia& media = studio_.media();
  const bool playing = media.takeAudioPlaying();
  button_->setEnabled(media.takeAudioPlayer() != nullptr && studio_.isConnected());
  showSymbol(button_, playing ? "pause.circle.fill" : "play.circle.fill");
  button_->setToolTip(playing ? "Pause this take’s linked audio." : "Play the audio clip linked to this take.");
  button_->setAccessibleName(playing ? "Pause take audio" : "Play take audio");
  caption_->setText(playing ? "Playing take audio" : "Take audio");
  loading_->setVisible(media.takeAudioLoading());
}

TakeVideoRow::TakeVideoRow(StudioModel& studio, MainWindowState& state, QWidget* parent)
    : QWidget(parent), studio_(studio), state_(state) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  button_ = playerButton(buttonID);
  caption_ = playerCaption("takeVideoCaption");
  row->addWidget(button_);
  row->addWidget(caption_);
  row->addStretch(1);
  connect(button_, &QToolButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_take_video_playback", "studio_view", buttonID, "button");
    // The viewer opens whether this press plays or pauses.
    state_.setShowTakeVideo(true);
    studio_.media().toggleTakeVideo();
    // Shows the press at once instead of at the next poll.
    refresh();
  });
  refresh();
}

void TakeVideoRow::refresh() {
  VideoPlayer* player = studio_.player();
  // Waiting to play counts as playing: the video is on its way.
  const bool playing = player && player->playing();
  const bool enabled = player && studio_.isConnected();
  // Packs both flags into 0 to 3. Playing while connected is 3; losing the connection makes it 1,
  // which differs and so redraws with the button disabled. shown_ starts at -1, so the first call
  // draws even for 0.
  const int shown = (playing ? 1 : 0) | (enabled ? 2 : 0);
  if (shown == shown_) return;
  shown_ = shown;
  button_->setEnabled(enabled);
  showSymbol(button_, playing ? "pause.circle.fill" : "play.circle.fill");
  button_->setToolTip(playing ? "Pause this take’s video." : "Open and play the video linked to this take.");
  button_->setAccessibleName(playing ? "Pause take video" : "Play take video");
  caption_->setText(playing ? "Playing take video" : "Take video");
}

}  // namespace vb

/*
 * Shows a take's video in a dialog, with one picture area shared by two sources: the studio's own
 * player and a private player for a render picked in the embedded panel. While viewing_ is set the
 * render has the picture; otherwise refresh() attaches the studio's player, remembered in
 * attached_. play() starts a render, and a changed render choice ends it through stopViewing().
 * Hiding the dialog pauses both sources, and the destructor also detaches the studio's player from
 * the picture area.
 */
#include "Vellumbright/TakeDetail/TakeVideoViewer.hpp"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/TakeDetail/TakeRendersPanel.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_video_viewer";

// Push buttons in a QDialog are auto-default, so Return could press one of them unasked; this
// turns that off.
QPushButton* button(const QString& text, const char* id, QWidget* parent) {
  auto* made = new QPushButton(text, parent);
  made->setObjectName(id);
  made->setAutoDefault(false);
  return made;
}

}  // namespace

TakeVideoViewer::TakeVideoViewer(StudioModel& studio, QWidget* parent) : QDialog(parent), studio_(studio) {
  setObjectName("take_video_viewer");
  setMinimumSize(700, 480);
  resize(960, 640);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  auto* header = new QHBoxLayout;
  title_ = new QLabel(this);
  title_->setObjectName("take_video_title");
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  title_->setFont(headline);
  header->addWidget(title_, 1);
  auto* done = button(tr("Done"), doneID, this);
  header->addWidget(done);
  column->addLayout(header);

  // The viewer works on the take selected when it opened; the selection changes only outside it.
  const auto take = studio_.selectedTake();
  // The number is filled in before the title, so a "%1" inside a title is not taken for a
  // placeholder.
  title_->setText(take ? tr("Video · Take %1 · %2").arg(take->number).arg(QString::fromStdString(take->title))
                       : tr("Take Video"));

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  auto* area = new QWidget(this);
  auto* stack = new QVBoxLayout(area);
  stack->setContentsMargins(0, 0, 0, 0);
  video_ = new QVideoWidget(area);
  video_->setObjectName("take_video_view");
  stack->addWidget(video_, 1);
  placeholder_ = new QWidget(area);
  placeholder_->setObjectName("take_video_unavailable");
  auto* lines = new QVBoxLayout(placeholder_);
  lines->addStretch(1);
  auto* none = new QLabel(tr("No video for this take"), placeholder_);
  none->setObjectName("take_video_unavailable_title");
  none->setProperty("symbol", "film");
  none->setAlignment(Qt::AlignCenter);
  lines->addWidget(none);
  auto* hint = new QLabel(tr("Attach a rendered video to preview it here."), placeholder_);
  hint->setObjectName("take_video_unavailable_hint");
  hint->setAlignment(Qt::AlignCenter);
  lines->addWidget(hint);
  lines->addStretch(1);
  stack->addWidget(placeholder_, 1);
  body->addWidget(area, 1);
  // Without a take there is no panel, which is why panel_ is tested before each later use.
  if (take) {
    panel_ = new TakeRendersPanel(
        studio_, take->id, std::nullopt, [this](const NativeTimelineVersion& render) { play(render); }, this);
    panel_->setFixedWidth(280);
    body->addWidget(panel_, 0, Qt::AlignTop);
  }
  column->addLayout(body, 1);

  auto* buttons = new QHBoxLayout;
  retry_ = button(tr("Retry Playback"), retryID, this);
  download_ = button(tr("Download Take Video…"), downloadID, this);
  replace_ = button(tr("Replace Take Video…"), replaceID, this);
  buttons->addWidget(retry_);
  buttons->addWidget(download_);
  buttons->addWidget(replace_);
  buttons->addStretch(1);
  column->addLayout(buttons);

  connect(done, &QPushButton::clicked, this, &TakeVideoViewer::reject);
  connect(retry_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("retry_playback", view, retryID, "button");
    studio_.loadVideo();
  });
  connect(download_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_download_take_video_dialog", view, downloadID, "button");
    studio_.exports().downloadVideo();
  });
  connect(replace_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_replace_take_video_dialog", view, replaceID, "button");
    studio_.keyframes().replaceVideo();
  });
  connect(&studio_, &StudioModel::changed, this, [this] { refresh(); });
  connect(&studio_.media(), &TakeMedia::renderChoiceRevisionChanged, this, [this] { stopViewing(); });
  refresh();
}

// video_ is destroyed by the base class after this body, while the studio's player lives on, so
// that player has to drop the widget first.
TakeVideoViewer::~TakeVideoViewer() {
  if (viewing_) viewing_->pause();
  letGo();
}

// Pauses both sources first so that two videos never sound together. The session environment may
// supply its own player factory; without one the media player is used. The new player is fully set
// up before it replaces the old one, and starts only afterwards.
void TakeVideoViewer::play(const NativeTimelineVersion& render) {
  if (auto* player = studio_.player()) player->pause();
  if (viewing_) viewing_->pause();
  const auto& make = studio_.session().environment().makeVideoPlayer;
  auto player = make ? make() : makeMediaVideoPlayer();
  player->showIn(video_);
  player->playSound();
  player->load(render.file);
  viewingID_ = render.id;
  // The render played before goes here.
  viewing_ = std::move(player);
  viewing_->play();
  if (panel_) panel_->setPlayingID(viewingID_);
  refresh();
}

// Harmless when no render is open. viewing_ must be empty before refresh(), which otherwise won't
// attach a studio player that was swapped in meanwhile.
void TakeVideoViewer::stopViewing() {
  if (viewing_) viewing_->pause();
  viewing_.reset();
  viewingID_.reset();
  if (panel_) panel_->setPlayingID(std::nullopt);
  refresh();
}

void TakeVideoViewer::refresh() {
  VideoPlayer* studioPlayer = studio_.player();
  // A Qt player has one picture output: the studio's draws here only while no render does.
  if (!viewing_ && studioPlayer && studioPlayer != attached_) {
    studioPlayer->showIn(video_);
    attached_ = studioPlayer;
  }
  // Forgetting a vanished player means a later one gets attached even if it happens to have the
  // same address.
  if (!studioPlayer) attached_ = nullptr;
  const bool shown = viewing_ || studioPlayer;
  video_->setVisible(shown);
  placeholder_->setVisible(!shown);
  const bool connected = studio_.isConnected();
  retry_->setEnabled(connected);
  // Needs only a player, not a connection, unlike the two buttons beside it.
  download_->setEnabled(studioPlayer != nullptr);
  const auto take = studio_.selectedTake();
  // A take without a stored lock value counts as unlocked, and so does having no take selected.
  replace_->setEnabled(connected && !studio_.working() && !(take && take->renderLocked.value_or(false)));
}

// attached_ may point to a player the studio has since replaced, so it is compared with the
// current one and used only if they match.
void TakeVideoViewer::letGo() {
  if (attached_ && attached_ == studio_.player()) attached_->showIn(nullptr);
  attached_ = nullptr;
}

// QDialog also sends Escape and the window's close button here, so those are recorded as "done"
// too.
void TakeVideoViewer::reject() {
  VellumbrightAnalytics::record("done", view, doneID, "button");
  QDialog::reject();
}

// Catches hiding by whatever route, not just Done. Players are paused but kept, so a render stays
// loaded.
void TakeVideoViewer::hideEvent(QHideEvent* event) {
  if (auto* player = studio_.player()) player->pause();
  if (viewing_) viewing_->pause();
  QDialog::hideEvent(event);
}

}  // namespace vb

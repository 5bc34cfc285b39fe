/*
 * Shows one picture and, for a take, lets a render play in its place. `playingID_` decides which
 * of the two is on screen: `play()` sets it, `showKeyframe()` clears it, and both end in
 * `refresh()`, which turns the state into widget visibility. Pictures arrive through a decode
 * callback, with `request_` kept so that a newer decode or the destructor can cancel the pending
 * one. The viewer owns its player and pauses it whenever it is replaced, dismissed, hidden or
 * destroyed.
 */
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"

#include <utility>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "Platform/Image.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/TakeDetail/TakeRendersPanel.hpp"

namespace vb {
namespace {

constexpr const char* view = "keyframe_viewer";
// Full size: the decoder's own pixel cap is what bounds a picture here.
constexpr int fullSize = 1 << 20;

// The picture scaled to fit the area with its aspect ratio kept; scaling on a resize never decodes.
class FittedPicture : public QWidget {
 public:
  explicit FittedPicture(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  void setImage(QImage image) {
    image_ = std::move(image);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Nothing is drawn before the first decode or after a failed one, when the viewer passes a
    // null image.
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 1600x900 picture in an 800x600 area is fitted to 800x450 and drawn from (0, 75), which
    // leaves equal bands above and below. Smaller pictures are enlarged by the same rule.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.drawImage(target, image_);
  }

 private:
  QImage image_;
};

}  // namespace

KeyframeViewer::KeyframeViewer(KeyframePreview preview, StudioModel* studio, QWidget* parent, Opener opener)
    : QDialog(parent), preview_(std::move(preview)), studio_(studio), opener_(std::move(opener)) {
  setObjectName("keyframe_viewer");
  if (!opener_) opener_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setMinimumSize(700, 500);
  resize(1000, 700);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QString::fromStdString(preview_.title), this);
  title->setObjectName("keyframe_title");
  title->setTextFormat(Qt::PlainText);
  QFont headline = title->font();
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  header->addWidget(title, 1);
  showKeyframe_ = new QPushButton(tr("Show Keyframe"), this);
  showKeyframe_->setObjectName(showKeyframeID);
  showKeyframe_->setAutoDefault(false);
  header->addWidget(showKeyframe_);
  auto* done = new QPushButton(tr("Done"), this);
  done->setObjectName(doneID);
  done->setAutoDefault(false);
  header->addWidget(done);
  column->addLayout(header);

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  auto* area = new QWidget(this);
  auto* stack = new QVBoxLayout(area);
  stack->setContentsMargins(0, 0, 0, 0);
  pictureView_ = new FittedPicture(area);
  pictureView_->setObjectName("keyframe_picture");
  stack->addWidget(pictureView_, 1);
  unavailable_ = new QLabel(tr("Image unavailable"), area);
  unavailable_->setObjectName("keyframe_unavailable");
  unavailable_->setProperty("symbol", "photo");
  unavailable_->setAlignment(Qt::AlignCenter);
  stack->addWidget(unavailable_, 1);
  video_ = new QVideoWidget(area);
  video_->setObjectName("keyframe_video");
  stack->addWidget(video_, 1);
  body->addWidget(area, 1);
  // The panel needs both a studio and a take. Without either, `panel_` stays null, which is why
  // its later uses test it.
  if (studio_ && preview_.takeID) {
    panel_ = new TakeRendersPanel(
        *studio_, *preview_.takeID, std::nullopt, [this](const NativeTimelineVersion& render) { play(render); }, this);
    panel_->setFixedWidth(280);
    body->addWidget(panel_, 0, Qt::AlignTop);
  }
  column->addLayout(body, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* open = new QPushButton(tr("Open in Image Viewer"), this);
  open->setObjectName(openID);
  open->setAutoDefault(false);
  buttons->addWidget(open);
  column->addLayout(buttons);

  connect(done, &QPushButton::clicked, this, &KeyframeViewer::reject);
  connect(showKeyframe_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play_take_render", view, showKeyframeID, "button");
    showKeyframe();
  });
  connect(open, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_in_preview", view, openID, "button");
    // Only ever a local file: the picture's own path.
    opener_(QUrl::fromLocalFile(QString::fromStdString(preview_.url.string())));
  });
  decodePicture();
  refresh();
}

// The decode callback writes to this viewer's members, so a pending request is marked cancelled
// before they go.
KeyframeViewer::~KeyframeViewer() {
  if (request_) request_->cancelled = true;
  if (player_) player_->pause();
}

// The old player is paused first so it falls silent before the new one is set up, yet it is kept
// until the new one has loaded. The studio's environment may supply its own player factory;
// without a studio or a factory the media player is used.
void KeyframeViewer::play(const NativeTimelineVersion& render) {
  if (player_) player_->pause();
  const auto make = studio_ ? studio_->session().environment().makeVideoPlayer : nullptr;
  auto player = make ? make() : makeMediaVideoPlayer();
  player->showIn(video_);
  player->playSound();
  player->load(render.file);
  playingID_ = render.id;
  // The render played before goes here.
  player_ = std::move(player);
  player_->play();
  if (panel_) panel_->setPlayingID(playingID_);
  refresh();
}

// Undoes `play()`: the player is released and the ID cleared before `refresh()`, which would
// otherwise keep the video on screen.
void KeyframeViewer::showKeyframe() {
  if (player_) player_->pause();
  player_.reset();
  playingID_.reset();
  if (panel_) panel_->setPlayingID(std::nullopt);
  decodePicture();
  refresh();
}

// `picture_` keeps its value until the callback replaces it, so on the way back from a render the
// earlier picture shows while the file is read again.
void KeyframeViewer::decodePicture() {
  if (request_) request_->cancelled = true;
  decoding_ = true;
  request_ = TakeThumbnailDecoder::shared().image(preview_.url, fullSize, this, [this](std::optional<QImage> picture) {
    decoding_ = false;
    picture_ = std::move(picture);
    // The cast holds because the constructor makes `pictureView_` a `FittedPicture`; the header
    // knows it only as a `QWidget` since the type is local here. A failed decode passes a null
    // image, which also drops the earlier picture.
    static_cast<FittedPicture*>(pictureView_)->setImage(picture_ ? *picture_ : QImage());
    refresh();
  });
}

// A playing render hides both the picture and the notice. During the first decode all of them are
// hidden, so "Image unavailable" appears only once a decode has ended without a picture.
void KeyframeViewer::refresh() {
  const bool playing = playingID_.has_value();
  showKeyframe_->setVisible(playing);
  video_->setVisible(playing);
  pictureView_->setVisible(!playing && picture_.has_value());
  unavailable_->setVisible(!playing && !decoding_ && !picture_);
}

// Qt also comes here for Escape and the window's close button, so those are recorded as "done"
// too.
void KeyframeViewer::reject() {
  VellumbrightAnalytics::record("done", view, doneID, "button");
  if (player_) player_->pause();
  QDialog::reject();
}

// Covers a hide that doesn't pass through `reject()`, so no sound goes on behind a hidden viewer.
void KeyframeViewer::hideEvent(QHideEvent* event) {
  if (player_) player_->pause();
  QDialog::hideEvent(event);
}

}  // namespace vb

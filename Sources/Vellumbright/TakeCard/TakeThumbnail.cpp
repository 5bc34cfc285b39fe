/*
 * Shows one picture file at a fixed height, with a placeholder and status text until a decoded
 * image arrives. A new path starts a request at the decoder, whose answer comes back later as a
 * callback that stores the image, refreshes the placeholder and repaints. At most one request is
 * held at a time, and it is cancelled before the path changes or the widget goes away.
 */
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

#include <cmath>

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Vellumbright/MainWindow/Symbols.hpp"

namespace vb {
namespace {

QPainterPath roundedFrame(const QRectF& rect) {
  QPainterPath path;
  path.addRoundedRect(rect, 8, 8);
  return path;
}

}  // namespace

TakeThumbnail::TakeThumbnail(std::optional<std::filesystem::path> url, double height, QWidget* parent,
                             TakeThumbnailDecoder* decoder)
    : QWidget(parent), url_(std::move(url)), height_(height), decoder_(decoder) {
  setObjectName("takeThumbnail");
  setFixedHeight(static_cast<int>(std::lround(height)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumWidth(8);

  placeholder_ = new QWidget(this);
  // The placeholder covers the whole widget, so without this it would take clicks meant for a host
  // that wraps the thumbnail.
  placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* stack = new QVBoxLayout(placeholder_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  stack->addStretch(1);
  symbol_ = new QLabel(placeholder_);
  symbol_->setAlignment(Qt::AlignCenter);
  symbol_->setPixmap(symbolIcon("photo").pixmap(26, 26));
  stack->addWidget(symbol_, 0, Qt::AlignHCenter);
  statusLabel_ = new QLabel(placeholder_);
  statusLabel_->setObjectName("thumbnailStatus");
  statusLabel_->setAlignment(Qt::AlignCenter);
  statusLabel_->setTextFormat(Qt::PlainText);
  QFont caption = statusLabel_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  statusLabel_->setFont(caption);
  QPalette secondary = statusLabel_->palette();
  QColor grey = secondary.color(QPalette::WindowText);
  grey.setAlphaF(0.55);
  secondary.setColor(QPalette::WindowText, grey);
  statusLabel_->setPalette(secondary);
  stack->addWidget(statusLabel_, 0, Qt::AlignHCenter);
  stack->addStretch(1);
  // The placeholder is too tall for the smallest thumbnails: the symbol goes first.
  symbol_->setVisible(height >= 60);

  startDecode();
  showState();
}

TakeThumbnail::~TakeThumbnail() { cancelDecode(); }

void TakeThumbnail::setURL(std::optional<std::filesystem::path> url) {
  if (url == url_) return;
  url_ = std::move(url);
  // Must come before startDecode(), which overwrites request_; the old request could then no
  // longer be cancelled, and its late answer would replace the new picture.
  cancelDecode();
  image_.reset();
  loaded_ = false;
  startDecode();
  showState();
  update();
  emit pictureChanged();
}

QString TakeThumbnail::status() const {
  // The order matters: loaded_ is also true after a success, so it means failure only once image_
  // is known to be empty.
  if (image_) return {};
  if (!url_) return "No keyframe yet.";
  if (loaded_) return "Image unavailable";
  return "Loading keyframe\u2026";
}

void TakeThumbnail::startDecode() {
  if (!url_) return;
  auto& decoder = decoder_ ? *decoder_ : TakeThumbnailDecoder::shared();
  // The decoder posts its answer through the event loop, so request_ is already assigned when the
  // callback resets it.
  request_ = decoder.image(*url_, maximumPixelSize(height_), this, [this](std::optional<QImage> picture) {
    // Only the answer for the file shown now arrives here: a change of file cancels the request.
    request_.reset();
    image_ = std::move(picture);
    loaded_ = true;
    showState();
    update();
    emit pictureChanged();
  });
}

void TakeThumbnail::cancelDecode() {
  // The queued job shares this request, so dropping the pointer alone would not stop it; the flag
  // does.
  if (request_) request_->cancelled = true;
  request_.reset();
}

void TakeThumbnail::showState() {
  statusLabel_->setText(status());
  placeholder_->setVisible(!image_);
}

void TakeThumbnail::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout of this widget manages the placeholder, so it has to follow each resize by hand.
  placeholder_->setGeometry(rect());
}

void TakeThumbnail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF frame = rect();
  const QPainterPath clip = roundedFrame(frame);
  painter.fillPath(clip, QColor(0, 0, 0, 20));
  if (!image_ || image_->isNull()) return;
  painter.setClipPath(clip);
  // Fits the whole picture, centred and uncropped: a 240×240 image in a 160×90 frame becomes 90×90
  // at x = 80 − 45 = 35, y = 0, with the backdrop showing on both sides.
  QSizeF fitted = image_->size();
  fitted.scale(frame.size(), Qt::KeepAspectRatio);
  const QRectF target(frame.center().x() - fitted.width() / 2, frame.center().y() - fitted.height() / 2, fitted.width(),
                      fitted.height());
  painter.drawImage(target, *image_);
}

}  // namespace vb

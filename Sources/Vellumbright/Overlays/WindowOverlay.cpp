/*
 * Keeps a fading layer fitted to its host window and above the host's other children, and paints
 * the card that such layers carry. Subclasses call setShowing(), which runs one opacity animation
 * in either direction; the widget is hidden only once a fade-out ends. An event filter on the host
 * follows its size and restores the stacking when children are added.
 */
#include "Vellumbright/Overlays/WindowOverlay.hpp"

#include <algorithm>
#include <vector>

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

namespace vb {

namespace {
// Counts the overlays made across all windows; each takes the next number as its place in the
// stack.
int made = 0;
}

WindowOverlay::WindowOverlay(QWidget* host)
    : QWidget(host), host_(host), order_(++made), fade_(new QGraphicsOpacityEffect(this)), animation_(nullptr) {
  fade_->setOpacity(0.0);
  setGraphicsEffect(fade_);
  animation_ = new QPropertyAnimation(fade_, "opacity", this);
  animation_->setDuration(fadeMilliseconds);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(animation_, &QPropertyAnimation::finished, this, [this] {
    // The signal also comes at the end of a fade-in, when the overlay must stay visible.
    if (!showing_) hide();
  });
  hide();
  if (host_) host_->installEventFilter(this);
  follow();
}

void WindowOverlay::setShowing(bool showing) {
  if (showing_ == showing) return;
  showing_ = showing;
  animation_->stop();
  // Starting from the present opacity avoids a jump when a fade is reversed: turned back at 0.4,
  // it runs from 0.4 down to 0.
  animation_->setStartValue(fade_->opacity());
  animation_->setEndValue(showing ? 1.0 : 0.0);
  if (showing) {
    follow();
    show();
    raiseOverlays();
  }
  animation_->start();
}

bool WindowOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
    // A toolbar or dock added later would otherwise lie over the overlay.
    if (event->type() == QEvent::Resize) follow();
    if (showing_) raiseOverlays();
  }
  return QWidget::eventFilter(watched, event);
}

void WindowOverlay::raiseOverlays() {
  if (!host_) return raise();
  // The overlays are gathered first because raise() reorders the host's list of children, which
  // must not change during the loop over it.
  std::vector<WindowOverlay*> overlays;
  for (QObject* child : host_->children()) {
    if (auto* overlay = qobject_cast<WindowOverlay*>(child)) overlays.push_back(overlay);
  }
  std::sort(overlays.begin(), overlays.end(), [](auto* a, auto* b) { return a->order_ < b->order_; });
  // The last one raised ends on top, so ascending order puts the latest made highest.
  for (auto* overlay : overlays) overlay->raise();
}

void WindowOverlay::follow() {
  if (host_) setGeometry(host_->rect());
}

OverlayCard::OverlayCard(int shadowRadius, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, static_cast<int>(0.33 * 255)));
  shadow->setBlurRadius(shadowRadius * 2);
  shadow->setOffset(0, 0);
  setGraphicsEffect(shadow);
}

void OverlayCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half-pixel inset keeps the outline, which is centred on the path, inside the widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  QColor fill = palette().color(QPalette::Window);
  fill.setAlphaF(0.96);
  painter.fillPath(shape, fill);
  painter.setPen(QPen(palette().color(QPalette::Mid), 0.5));
  painter.drawPath(shape);
}

void OverlayCard::mousePressEvent(QMouseEvent* event) { event->accept(); }

}  // namespace vb

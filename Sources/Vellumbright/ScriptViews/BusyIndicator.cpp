/*
 * Draws a faint ring with a stronger arc that a timer moves round, started and stopped as the
 * widget is shown and hidden.
 */
#include "Vellumbright/ScriptViews/BusyIndicator.hpp"

#include <algorithm>

#include <QPainter>
#include <QTimer>

namespace vb {

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent), size_(size), turn_(new QTimer(this)) {
  setObjectName("busyIndicator");
  setFixedSize(size, size);
  setAccessibleName("In progress");
  turn_->setInterval(60);
  connect(turn_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 60 ms make a turn in about 0.72 s, and 330 wraps to 0.
    // Painting negates the angle, so the arc runs clockwise.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

QSize BusyIndicator::sizeHint() const { return {size_, size_}; }

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Below a size of 12 the minimum of 1.5 applies.
  const double pen = std::max(1.5, size_ / 8.0);
  // Half the stroke falls outside the box, so the inset keeps it from being clipped: size 16 gives
  // a pen of 2 and a box of 12.
  const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  QColor track = palette().color(QPalette::WindowText);
  track.setAlphaF(0.15);
  painter.setPen(QPen(track, pen));
  painter.drawEllipse(box);
  QColor ink = palette().color(QPalette::WindowText);
  ink.setAlphaF(0.65);
  painter.setPen(QPen(ink, pen, Qt::SolidLine, Qt::RoundCap));
  // Angles in sixteenths of a degree, counter-clockwise from three o'clock.
  painter.drawArc(box, -angle_ * 16, 100 * 16);
}

// Turning only while on screen: a hidden indicator costs nothing.
void BusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  turn_->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  turn_->stop();
}

}  // namespace vb

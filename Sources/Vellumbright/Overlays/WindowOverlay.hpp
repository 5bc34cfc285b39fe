#pragma once
// A layer over a whole window, toolbar included: it follows the window's size, stays above the
// window's other children and fades in and out over 0.15 s. Any window can host one; the
// overlay is the host's child and goes with it.
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace vb {

class WindowOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int fadeMilliseconds = 150;

  explicit WindowOverlay(QWidget* host);

  // The state the overlay is in or fading to.
  bool showing() const { return showing_; }

 protected:
  // Fades in (showing) or out and then hides.
  void setShowing(bool showing);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  // Puts the host's overlays above its other children, the later made above the earlier.
  void raiseOverlays();

  QWidget* host_;
  int order_;
  bool showing_ = false;
  QGraphicsOpacityEffect* fade_;
  QPropertyAnimation* animation_;
};

// The rounded card both overlays show: the window colour in a rounded rectangle (radius 14)
// with a soft black shadow, its content inset by 22 px.
class OverlayCard : public QWidget {
  Q_OBJECT
 public:
  OverlayCard(int shadowRadius, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Clicks on the card stay on the card.
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace vb

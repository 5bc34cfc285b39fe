#pragma once
// The main button of a sheet or card: filled with the accent colour while it can be pressed, the
// ordinary bordered button while it, or any container around it, is disabled. The form follows
// the enabled state as it changes; label, icon, shortcut, role and action stay the button's own.
#include <QObject>

class QAbstractButton;
class QEvent;

namespace vb {

class ProminentButtonStyle : public QObject {
  Q_OBJECT
 public:
  // Puts the style on `button` for its whole life.
  static void apply(QAbstractButton* button);
  // The button shows the accent-filled form now.
  static bool prominent(const QAbstractButton* button);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
  static void update(QAbstractButton* button);
};

}  // namespace vb

#pragma once
// The main button of a sheet or card: filled with the accent colour while it can be pressed, the
// ordinary bordered button while it, or any container around it, is disabled. The form follows
// the enabled state as it changes; label, icon, shortcut, role and action stay the button's own.
#include <QObject>

class QAbstractButton;
class QEvent;
class QPushButton;

namespace vb {

class ProminentButtonStyle : public QObject {
  Q_OBJECT
 public:
  // Puts the style on `button` for its whole life.
  static void apply(QAbstractButton* button);
  // The same for the main push button of a sheet, which also is its default button (Return)
  // while it can be pressed, and not while it cannot.
  static void makeProminent(QPushButton* button);
  // The button shows the accent-filled form now.
  static bool prominent(const QAbstractButton* button);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ProminentButtonStyle(QObject* parent, bool asDefault) : QObject(parent), asDefault_(asDefault) {}
  void install(QAbstractButton* button);
  void update(QAbstractButton* button);

  bool asDefault_ = false;
};

// The main button style on `button`: see ProminentButtonStyle::makeProminent.
void makeProminent(QPushButton* button);

}  // namespace vb

#pragma once
// The up and down arrows of a form's stepper, without a value of their own: the section shows
// the value beside them and decides which way is open, so a value stored outside the stepper's
// bounds is shown as it is rather than pulled into them.
#include <QWidget>

class QToolButton;

namespace vb {

class FormStepper : public QWidget {
  Q_OBJECT
 public:
  explicit FormStepper(const char* id, QWidget* parent = nullptr);

  void setOpen(bool up, bool down);
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

  // A value `step` up or down within `lowest`…`highest`; one outside the bounds comes back to
  // the nearer bound.
  static double nextValue(double value, int direction, double step, double lowest, double highest);

 signals:
  // +1 up, -1 down.
  void stepped(int direction);

 private:
  QToolButton* up_;
  QToolButton* down_;
};

}  // namespace vb

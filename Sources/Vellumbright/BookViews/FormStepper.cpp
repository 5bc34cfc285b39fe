#include "Vellumbright/BookViews/FormStepper.hpp"

#include <algorithm>

#include <QToolButton>
#include <QVBoxLayout>

namespace vb {

FormStepper::FormStepper(const char* id, QWidget* parent) : QWidget(parent) {
  setObjectName(id);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto arrow = [this, column](const char* name, Qt::ArrowType type, const char* accessible, int direction) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setArrowType(type);
    button->setAccessibleName(accessible);
    button->setAutoRepeat(true);
    button->setFixedSize(18, 12);
    column->addWidget(button);
    connect(button, &QToolButton::clicked, this, [this, direction] { emit stepped(direction); });
    return button;
  };
  up_ = arrow("stepUp", Qt::UpArrow, "Increment", +1);
  down_ = arrow("stepDown", Qt::DownArrow, "Decrement", -1);
}

void FormStepper::setOpen(bool up, bool down) {
  up_->setEnabled(up);
  down_->setEnabled(down);
}

double FormStepper::nextValue(double value, int direction, double step, double lowest, double highest) {
  return std::clamp(value + direction * step, lowest, highest);
}

}  // namespace vb

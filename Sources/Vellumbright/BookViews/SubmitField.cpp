#include "Vellumbright/BookViews/SubmitField.hpp"

#include <QKeyEvent>

namespace vb {

SubmitField::SubmitField(QWidget* parent) : QLineEdit(parent) {}

void SubmitField::keyPressEvent(QKeyEvent* event) {
  QLineEdit::keyPressEvent(event);
  // The line edit has emitted returnPressed and let the key go on to the dialog: keep it here.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
}

}  // namespace vb

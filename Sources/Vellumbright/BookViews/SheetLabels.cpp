#include "Vellumbright/BookViews/SheetLabels.hpp"

#include <QLabel>

namespace vb::sheetLabels {

QLabel* text(const QString& text, const char* name, double scale) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  return label;
}

QLabel* heading(const QString& title, const char* name, double scale) {
  QLabel* label = text(title, name, scale);
  QFont bold = label->font();
  bold.setWeight(QFont::DemiBold);
  label->setFont(bold);
  return label;
}

QLabel* note(const QString& line, const char* name, double scale) {
  QLabel* label = text(line, name, scale);
  QPalette secondary = label->palette();
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::Disabled, QPalette::WindowText));
  label->setPalette(secondary);
  return label;
}

QLabel* error(const char* name, double scale) {
  QLabel* label = text("", name, scale);
  QPalette red = label->palette();
  red.setColor(QPalette::WindowText, QColor(215, 0, 21));
  label->setPalette(red);
  return label;
}

}  // namespace vb::sheetLabels

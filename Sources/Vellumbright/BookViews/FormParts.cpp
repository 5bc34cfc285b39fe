#include "Vellumbright/BookViews/FormParts.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>

namespace vb::formParts {

QLabel* caption(const QString& text, const char* name) {
  auto* made = new QLabel(text);
  made->setObjectName(name);
  made->setTextFormat(Qt::PlainText);
  made->setWordWrap(true);
  QFont font = made->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  made->setFont(font);
  QPalette palette = made->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
  made->setPalette(palette);
  return made;
}

QComboBox* valuePicker(const char* id, const std::vector<std::pair<QString, QString>>& rows) {
  auto* picker = new QComboBox;
  picker->setObjectName(id);
  for (const auto& [title, value] : rows) picker->addItem(title, value);
  return picker;
}

void selectValue(QComboBox* picker, const std::string& value) {
  const QSignalBlocker quiet(picker);
  picker->setCurrentIndex(picker->findData(QString::fromStdString(value)));
}

std::string chosenValue(const QComboBox* picker) {
  return picker->currentIndex() < 0 ? std::string() : picker->currentData().toString().toStdString();
}

void setText(QLineEdit* field, const QString& text) {
  if (field->text() == text) return;
  const QSignalBlocker quiet(field);
  field->setText(text);
}

void setText(QPlainTextEdit* editor, const std::string& text) {
  const QString wanted = QString::fromStdString(text);
  if (editor->toPlainText() == wanted) return;
  const QSignalBlocker quiet(editor);
  editor->setPlainText(wanted);
}

}  // namespace vb::formParts

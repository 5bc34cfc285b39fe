#pragma once
// Small pieces the new-chapter sheet's sections share: the secondary caption, a picker whose
// rows carry their values, and the writes that leave a field alone while the user is in it.
#include <string>
#include <utility>
#include <vector>

#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace vb::formParts {

// Caption size and secondary colour, wrapping.
QLabel* caption(const QString& text, const char* name);
// A picker named `id` whose rows show their titles and hold their values as item data.
QComboBox* valuePicker(const char* id, const std::vector<std::pair<QString, QString>>& rows);
// Selects the row holding `value`; a value no row holds leaves no row selected. No signals.
void selectValue(QComboBox* picker, const std::string& value);
// The value of the chosen row; empty without one.
std::string chosenValue(const QComboBox* picker);
// Sets the text unless it reads so already; no signals.
void setText(QLineEdit* field, const QString& text);
void setText(QPlainTextEdit* editor, const std::string& text);

}  // namespace vb::formParts

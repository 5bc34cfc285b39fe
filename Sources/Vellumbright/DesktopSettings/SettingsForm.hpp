#pragma once
// The grouped form the settings views share: a scrolling column of titled sections, each a form
// of rows, and the caption lines under them.
#include <QColor>
#include <QString>

class QFormLayout;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace vb::settingsForm {

// Caption lines are this much of the standard size.
inline constexpr double captionScale = 0.85;

// Fills `owner` with a scroll area over a column of sections; the column's layout.
QVBoxLayout* column(QWidget* owner);
// A titled section at the end of `column` (no title: none shown), named `name`; its rows.
QFormLayout* section(QVBoxLayout* column, const QString& title, const char* name, QGroupBox** box = nullptr);
// A row of `form` spanning both columns.
void line(QFormLayout* form, QWidget* widget);
// A row of `form` holding `button` at its natural width, at the leading edge.
void button(QFormLayout* form, QWidget* button);
// Wrapped plain text, selectable when `selectable`.
QLabel* text(const QString& text, const char* name = "", bool selectable = false);
// A caption-size line in the secondary colour.
QLabel* caption(const QString& text, const char* name = "");
// Shows `label`'s text in `colour`.
void colour(QLabel* label, const QColor& colour);
// A path, shown exactly as built, in caption size, selectable for copying.
QLabel* path(const char* name);

}  // namespace vb::settingsForm

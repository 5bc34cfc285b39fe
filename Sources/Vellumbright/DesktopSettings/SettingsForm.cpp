/*
 * Builds the settings layout from the outside in: column fills the owner and returns the layout
 * that section appends group boxes to, and section returns the form that line and button add rows
 * to. The label helpers only create or restyle labels, so the caller still has to place them in a
 * row.
 */
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Vellumbright/BookViews/SheetLabels.hpp"

namespace vb::settingsForm {

// The owner must not have a layout yet, since a widget accepts only one. Adding the scroll area to
// that layout gives it the owner as parent.
QVBoxLayout* column(QWidget* owner) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("settingsScroll");
  // Content follows the viewport's width, which is why the horizontal bar can stay off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(14);
  // QScrollArea needs the content's layout in place before this call, or the content may not show.
  scroll->setWidget(content);
  outer->addWidget(scroll);
  return layout;
}

QFormLayout* section(QVBoxLayout* column, const QString& title, const char* name, QGroupBox** box) {
  auto* group = new QGroupBox(title);
  group->setObjectName(name);
  auto* form = new QFormLayout(group);
  form->setRowWrapPolicy(QFormLayout::DontWrapRows);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setVerticalSpacing(10);
  column->addWidget(group);
  if (box) *box = group;
  return form;
}

void line(QFormLayout* form, QWidget* widget) { form->addRow(widget); }

void button(QFormLayout* form, QWidget* button) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(button);
  // The stretch takes the spare width, so the button isn't pulled across the row.
  row->addStretch(1);
  form->addRow(row);
}

QLabel* text(const QString& line, const char* name, bool selectable) {
  QLabel* label = sheetLabels::text(line, name, 1.0);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QLabel* caption(const QString& line, const char* name) { return sheetLabels::note(line, name, captionScale); }

QLabel* path(const char* name) {
  QLabel* label = sheetLabels::text("", name, captionScale);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long path breaks anywhere rather than widening the window.
  label->setWordWrap(true);
  return label;
}

void colour(QLabel* label, const QColor& colour) {
  // Edits a copy of the label's own palette, so its other colour roles survive.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace vb::settingsForm

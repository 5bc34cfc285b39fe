#include "Vellumbright/BookViews/RenameChapterSheet.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/BookViews/SubmitField.hpp"

namespace vb {
namespace {

constexpr const char* view = "book_page";

}  // namespace

RenameChapterSheet::RenameChapterSheet(BookPage& page, QWidget* parent) : QDialog(parent), page_(page) {
  setObjectName("renameChapterSheet");
  setWindowTitle("Rename Chapter");
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  column->addWidget(sheetLabels::heading("Rename Chapter", "renameHeading", 1.15));
  column->addWidget(sheetLabels::note("Its takes, media, renders and settings stay with it; only the name changes.",
                                      "renameNote", 0.92));
  field_ = new SubmitField;
  field_->setObjectName("c_5f12144b7658ee14");
  field_->setPlaceholderText("Chapter name");
  field_->setAccessibleName("Chapter name");
  column->addWidget(field_);
  // The engine's sentence quotes the typed name: plain text.
  error_ = sheetLabels::error("renameError", 0.85);
  column->addWidget(error_);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName("c_14d623a027e9463c");
  cancel_->setAutoDefault(false);
  rename_ = new QPushButton("Rename");
  rename_->setObjectName("c_f6b7c35d6f3f07dc");
  rename_->setAutoDefault(false);
  rename_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(rename_);
  column->addLayout(row);

  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    page_.setNewName(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_chapter", view, "c_5f12144b7658ee14", "text_field");
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    VellumbrightAnalytics::record("edit_chapter", view, "c_fff8d4986038caed", "on_submit");
    page_.rename();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, "c_14d623a027e9463c", "button");
    page_.clearRenaming();
  });
  connect(rename_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("edit_chapter", view, "c_f6b7c35d6f3f07dc", "button");
    page_.rename();
  });
  connect(&page_, &BookPage::renameChanged, this, &RenameChapterSheet::refresh);
  refresh();
}

void RenameChapterSheet::refresh() {
  const QString name = QString::fromStdString(page_.newName());
  if (field_->text() != name) field_->setText(name);
  const auto& error = page_.renameError();
  error_->setVisible(error.has_value());
  error_->setText(QString::fromStdString(error.value_or("")));
  adjustSize();
  rename_->setEnabled(page_.canRename());
}

void RenameChapterSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    cancel_->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vb

#include "Vellumbright/BookViews/NewBookSheet.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/BookViews/SubmitField.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_book_sheet";

}  // namespace

NewBookSheet::NewBookSheet(StudioModel& studio, QWidget* parent) : QDialog(parent), studio_(studio) {
  setObjectName("newBookSheet");
  setWindowTitle("Add Book");
  setFixedWidth(480);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);

  column->addWidget(sheetLabels::heading("Add Book", "newBookHeading", 1.3));

  field_ = new SubmitField;
  field_->setObjectName("c_7ee5ce25e8593792");
  field_->setAccessibleName("Book title");
  field_->setPlaceholderText("The name on the cover");
  column->addWidget(field_);

  column->addWidget(sheetLabels::note(
      "If a book with this title already exists, it opens instead of creating a duplicate.", "newBookNote", 0.85));

  // Plain text: the message may quote the typed title.
  errorLine_ = sheetLabels::error("newBookError", 0.92);
  errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errorLine_);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName("c_28885627d6284b1d");
  cancel_->setAutoDefault(false);
  create_ = new QPushButton("Create Book");
  create_->setObjectName("c_9b617bde12089d");
  create_->setAutoDefault(false);
  create_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(create_);
  column->addLayout(row);

  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    title_ = text.toStdString();
    refresh();
    VellumbrightAnalytics::textEdited("edit_book_title", view, "c_7ee5ce25e8593792", "text_field");
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    VellumbrightAnalytics::record("submit_new_book_sheet", view, "c_f6861cfed5e51ae8", "on_submit");
    create();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, "c_28885627d6284b1d", "button");
    reject();
  });
  connect(create_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("create_book", view, "c_9b617bde12089d", "button");
    create();
  });
  connect(&studio_, &StudioModel::changed, this, &NewBookSheet::refresh);
  refresh();
}

std::string NewBookSheet::trimmedTitle() const { return platform::Text::trimmed(title_); }

bool NewBookSheet::canCreate() const {
  const std::string trimmed = trimmedTitle();
  return !trimmed.empty() && platform::Text::graphemeCount(trimmed) <= longestTitle && !saving_ &&
         studio_.isConnected();
}

void NewBookSheet::create() {
  if (trimmedTitle().empty()) return;
  saving_ = true;
  refresh();
  runCreate();
}

QCoro::Task<> NewBookSheet::runCreate() {
  QPointer<NewBookSheet> self(this);
  std::optional<std::string> failure;
  try {
    auto creating = studio_.library().createBook(trimmedTitle());
    co_await creating;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  // A sheet closed meanwhile has nothing left to show; the model has selected the book.
  if (!self) co_return;
  if (failure) {
    error_ = failure;
    saving_ = false;
    refresh();
    co_return;
  }
  accept();
  saving_ = false;
}

void NewBookSheet::refresh() {
  create_->setEnabled(canCreate());
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(QString::fromStdString(error_.value_or("")));
  adjustSize();
}

void NewBookSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    cancel_->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vb

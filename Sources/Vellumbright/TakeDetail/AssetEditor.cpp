/*
 * Shows a dialog for one asset's description and hands the edited text to the library for storing.
 * Each edit copies the text box into `description_`, which the save later sends together with the
 * unchanged `asset_`. Saving is a coroutine: it holds both buttons disabled through `saving_`
 * while it waits, then closes the dialog or leaves it open with the typed text. `refresh()`
 * derives the error line and the button states from the studio and `saving_`, and runs again on
 * the studio's `changed` signal.
 */
#include "Vellumbright/TakeDetail/AssetEditor.hpp"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "asset_editor";
constexpr const char* noEngine = "Start the engine and select a chapter first.";

}  // namespace

// `description_` reads `asset_`, not the moved-from parameter, so `asset_` has to stay declared
// before `description_` in the class.
AssetEditor::AssetEditor(StudioModel& studio, NativeAsset asset, QWidget* parent)
    : QDialog(parent), studio_(studio), asset_(std::move(asset)), description_(asset_.description) {
  setObjectName("asset_editor");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  // The dialog follows its layout's size hint, so it grows and shrinks as the error line is shown
  // or hidden, and the user can't resize it.
  column->setSizeConstraint(QLayout::SetFixedSize);

  auto* title = new QLabel(QString::fromStdString(asset_.name), this);
  title->setObjectName("asset_name");
  title->setTextFormat(Qt::PlainText);
  QFont large = title->font();
  large.setPointSizeF(large.pointSizeF() * 1.4);
  title->setFont(large);
  column->addWidget(title);

  auto* hint = new QLabel(tr("Describe appearance, personality and enduring motivation. Keep actions for individual "
                             "takes in the book text and scene directions."),
                          this);
  hint->setObjectName("asset_hint");
  hint->setWordWrap(true);
  hint->setStyleSheet("color: gray;");
  column->addWidget(hint);

  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(editorID);
  editor_->setPlainText(QString::fromStdString(description_));
  editor_->setFixedSize(600, 200);
  column->addWidget(editor_);

  error_ = new QLabel(this);
  error_->setObjectName("asset_error");
  error_->setWordWrap(true);
  error_->setMaximumWidth(600);
  error_->setStyleSheet("color: red;");
  error_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  column->addWidget(error_);

  auto* row = new QHBoxLayout;
  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setObjectName(cancelID);
  cancel_->setAutoDefault(false);
  save_ = new QPushButton(tr("Save Description"), this);
  save_->setObjectName(saveID);
  save_->setAutoDefault(false);
  // Emphasised, yet not the default: Return in the description must never save it.
  ProminentButtonStyle::apply(save_);
  row->addWidget(cancel_);
  row->addStretch(1);
  row->addWidget(save_);
  column->addLayout(row);

  // Connected after the first `setPlainText`, so filling in the stored description isn't recorded
  // as an edit by the user.
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    description_ = editor_->toPlainText().toStdString();
    VellumbrightAnalytics::textEdited("edit_description", view, editorID, "text_editor");
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, cancelID, "button");
    // Names the base class on purpose: this class's own `reject()` does nothing, so calling that
    // would leave the dialog open.
    QDialog::reject();
  });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(&studio_, &StudioModel::changed, this, [this] { refresh(); });
  refresh();
}

QCoro::Task<> AssetEditor::save() {
  // The dialog may be destroyed while the coroutine is suspended; this pointer then becomes null
  // and tells the code after the wait.
  QPointer<AssetEditor> self(this);
  VellumbrightAnalytics::record("save_description", view, saveID, "button");
  studio_.setError(std::nullopt);
  // Without an engine or chapter the save would store nothing and say nothing: the sheet would
  // close as after a success and the typed text would be lost.
  if (!studio_.connectedEngineIfAny()) {
    studio_.setError(std::string(noEngine));
    refresh();
    co_return;
  }
  // Set only after the engine check, so the early return leaves the buttons usable. Until it is
  // cleared, neither a second save nor a cancel can start.
  saving_ = true;
  refresh();
  auto saving = studio_.library().saveAsset(asset_, description_);
  const bool stored = co_await std::move(saving);
  // No member may be touched after the wait before this check.
  if (!self) co_return;
  saving_ = false;
  refresh();
  // Closed on this save's own outcome: another action may write `error` meanwhile.
  if (stored) accept();
}

void AssetEditor::refresh() {
  const auto& error = studio_.error();
  if (error) {
    linkText(error_, *error);
    error_->show();
  } else {
    error_->hide();
  }
  cancel_->setEnabled(!saving_);
  save_->setEnabled(!saving_);
}

}  // namespace vb

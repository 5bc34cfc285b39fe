#include "Vellumbright/MainWindow/ReviseDialog.hpp"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

ReviseDialog::ReviseDialog(StudioModel& studio, MainWindowState& state, Take take, std::function<std::string()> uuid,
                           QWidget* parent)
    : QMessageBox(parent), studio_(studio), state_(state), take_(std::move(take)), uuid_(std::move(uuid)) {
  setObjectName("reviseDialog");
  const QString title = QString("Revise take %1").arg(take_.number);
  // Window managers may leave a dialog's title out, so the question is its main text too.
  setWindowTitle(title);
  setTextFormat(Qt::PlainText);
  setText(title);
  setInformativeText(message);
  if (auto* informative = findChild<QLabel*>("qt_msgbox_informativelabel")) informative->setTextFormat(Qt::PlainText);
  setIcon(QMessageBox::Question);
  auto* edit = addButton("Edit Script Directly\u2026", QMessageBox::ActionRole);
  edit->setObjectName(editID);
  auto* model = addButton("Revise with a Model\u2026", QMessageBox::ActionRole);
  model->setObjectName(modelID);
  setDefaultButton(model);
  // Acts before the box closes, as the button's own action.
  connect(this, &QMessageBox::buttonClicked, this, [this, edit, model](QAbstractButton* button) {
    if (button == edit) {
      VellumbrightAnalytics::record("open_revise_script_dialog", "studio_view", editID, "button");
      state_.setEditingTake(take_);
    } else if (button == model) {
      VellumbrightAnalytics::record("open_revise_script_dialog", "studio_view", modelID, "button");
      studio_.setRevisionRequest(ScriptRevisionRequest{uuid_(), {take_.id}});
    }
  });
}

void ReviseDialog::keyPressEvent(QKeyEvent* event) {
  // With two action buttons and no cancel button the box would ignore Escape.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    reject();
    return;
  }
  QMessageBox::keyPressEvent(event);
}

void ReviseDialog::closeEvent(QCloseEvent* event) {
  // A box without a cancel button refuses its close button; this one closes.
  event->accept();
  if (isVisible()) reject();
}

}  // namespace vb

#include "Vellumbright/StudioModel/FilePanels.hpp"

#include <memory>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"

namespace vb {

using ChosenPath = std::optional<std::filesystem::path>;

FilePanels::FilePanels(Presenter presenter, Reporter reporter)
    : presenter_(presenter ? std::move(presenter) : Presenter(presentFileDialog)),
      reporter_(reporter ? std::move(reporter) : Reporter([](const std::string& controlID, const std::string& value) {
        VellumbrightAnalytics::record("respond_to_native_dialog", "studio_model", controlID, "native_dialog", value);
      })) {}

QCoro::Task<ChosenPath> FilePanels::ask(FilePanel panel) {
  auto promise = std::make_shared<QPromise<ChosenPath>>();
  promise->start();
  QFuture<ChosenPath> future = promise->future();
  // The answer may come from any later event; a second answer is ignored.
  auto answered = std::make_shared<bool>(false);
  Answer answer = [promise, answered](ChosenPath path) {
    if (*answered) return;
    *answered = true;
    if (path && path->empty()) path.reset();
    promise->addResult(std::move(path));
    promise->finish();
  };
  presenter_(panel, answer);
  ChosenPath chosen = co_await future;
  reporter_(panel.controlID, chosen ? "confirm" : "cancel");
  co_return chosen;
}

void presentFileDialog(const FilePanel& panel, FilePanels::Answer answer) {
  auto* dialog = new QFileDialog(QApplication::activeWindow(), QString::fromStdString(panel.title));
  dialog->setObjectName(QString::fromStdString(panel.controlID));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  if (!panel.message.empty()) dialog->setAccessibleDescription(QString::fromStdString(panel.message));
  switch (panel.kind) {
    case FilePanel::Kind::open:
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      dialog->setFileMode(QFileDialog::ExistingFile);
      break;
    case FilePanel::Kind::save:
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
      if (!panel.suggestedName.empty()) dialog->selectFile(QString::fromStdString(panel.suggestedName));
      break;
    case FilePanel::Kind::program:
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      dialog->setFileMode(QFileDialog::ExistingFile);
      dialog->setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
      dialog->setDirectory(QCoreApplication::applicationDirPath());
      break;
    case FilePanel::Kind::folder:
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      break;
  }
  if (!panel.directory.empty() && panel.kind != FilePanel::Kind::program) {
    dialog->setDirectory(QString::fromStdString(panel.directory));
  }
  if (panel.zipOnly) {
    dialog->setNameFilter("ZIP archive (*.zip)");
    if (panel.kind == FilePanel::Kind::save) dialog->setDefaultSuffix("zip");
  }
  if (!panel.extensions.empty()) {
    // Name filters compare letter case here, so each extension is offered in both cases.
    QStringList patterns;
    for (const auto& extension : panel.extensions) {
      const QString lower = QString::fromStdString(extension).toLower();
      patterns << "*." + lower << "*." + lower.toUpper();
    }
    dialog->setNameFilter("Supported files (" + patterns.join(' ') + ")");
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
    const auto files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty()) {
      answer(std::nullopt);
    } else {
      answer(std::filesystem::path(files.front().toStdString()));
    }
  });
  dialog->open();
}

}  // namespace vb

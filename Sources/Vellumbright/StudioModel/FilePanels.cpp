/*
 * Turns an asynchronous file dialog into an awaitable answer: each question makes a promise, hands
 * the presenter a callback that fulfils it, waits on the future and then reports the outcome
 * before returning it. Cancelling and an empty path come out the same way, as no path or an empty
 * list. The default presenters build a QFileDialog from the panel's settings, open it without
 * blocking, and answer from its finished signal, which also covers a dismissed dialog.
 */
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

FilePanels::FilePanels(Presenter presenter, Reporter reporter, ManyPresenter many)
    : presenter_(presenter ? std::move(presenter) : Presenter(presentFileDialog)),
      reporter_(reporter ? std::move(reporter) : Reporter([](const std::string& controlID, const std::string& value) {
        VellumbrightAnalytics::record("respond_to_native_dialog", "studio_model", controlID, "native_dialog", value);
      })),
      many_(many ? std::move(many) : ManyPresenter(presentFilesDialog)) {}

QCoro::Task<ChosenPath> FilePanels::ask(FilePanel panel) {
  auto promise = std::make_shared<QPromise<ChosenPath>>();
  promise->start();
  QFuture<ChosenPath> future = promise->future();
  // The answer may come from any later event; a second answer is ignored.
  auto answered = std::make_shared<bool>(false);
  // The callback shares ownership of the promise and the flag, so both stay alive for as long as
  // the presenter keeps it. An empty path becomes none here and is therefore reported as "cancel".
  Answer answer = [promise, answered](ChosenPath path) {
    if (*answered) return;
    *answered = true;
    if (path && path->empty()) path.reset();
    promise->addResult(std::move(path));
    promise->finish();
  };
  // A presenter may answer before it returns: the result stays in the future, and the wait below
  // then ends with it.
  presenter_(panel, answer);
  ChosenPath chosen = co_await future;
  reporter_(panel.controlID, chosen ? "confirm" : "cancel");
  co_return chosen;
}

QCoro::Task<std::vector<std::filesystem::path>> FilePanels::askFiles(FilePanel panel) {
  using Chosen = std::vector<std::filesystem::path>;
  auto promise = std::make_shared<QPromise<Chosen>>();
  promise->start();
  QFuture<Chosen> future = promise->future();
  auto answered = std::make_shared<bool>(false);
  ManyAnswer answer = [promise, answered](Chosen files) {
    if (*answered) return;
    *answered = true;
    // Blank entries go before the count decides the outcome: "a.png", "", "b.png" yields two files
    // in their order, while a list holding just "" is reported as "cancel".
    std::erase_if(files, [](const std::filesystem::path& file) { return file.empty(); });
    promise->addResult(std::move(files));
    promise->finish();
  };
  many_(panel, answer);
  Chosen chosen = co_await future;
  reporter_(panel.controlID, chosen.empty() ? "cancel" : "confirm");
  co_return chosen;
}

namespace {

QFileDialog* makeDialog(const FilePanel& panel) {
  auto* dialog = new QFileDialog(QApplication::activeWindow(), QString::fromStdString(panel.title));
  dialog->setObjectName(QString::fromStdString(panel.controlID));
  // Nothing else deletes the dialog: it frees itself once closed, after its finished handler has
  // read the selection.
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
      // Folders stay listed beside executable files so the user can walk to a program elsewhere.
      // The start folder set here holds, because the general directory setting below skips this
      // kind.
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
  // Set after the ZIP filter, so it replaces that filter when a panel asks for both; "mp4" gives
  // "Supported files (*.mp4 *.MP4)".
  if (!panel.extensions.empty()) {
    // Name filters compare letter case here, so each extension is offered in both cases.
    QStringList patterns;
    for (const auto& extension : panel.extensions) {
      const QString lower = QString::fromStdString(extension).toLower();
      patterns << "*." + lower << "*." + lower.toUpper();
    }
    dialog->setNameFilter("Supported files (" + patterns.join(' ') + ")");
  }
  return dialog;
}

}  // namespace

void presentFileDialog(const FilePanel& panel, FilePanels::Answer answer) {
  QFileDialog* dialog = makeDialog(panel);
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

void presentFilesDialog(const FilePanel& panel, FilePanels::ManyAnswer answer) {
  QFileDialog* dialog = makeDialog(panel);
  // Overrides the single-file mode makeDialog chose, which would let the user pick just one.
  dialog->setFileMode(QFileDialog::ExistingFiles);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
    std::vector<std::filesystem::path> chosen;
    if (result == QDialog::Accepted) {
      for (const QString& file : dialog->selectedFiles()) chosen.emplace_back(file.toStdString());
    }
    answer(std::move(chosen));
  });
  dialog->open();
}

}  // namespace vb

/*
 * Shows where the SQLite library lies, starts the engine and imports an older MongoDB library.
 * Every show looks up a stored address, and typing changes the copy in legacyURI_, which the
 * import uses. State flows in through the changed signals of the studio and the registry, and
 * update turns it into button states. The import is a coroutine that can outlive the view, so
 * after each wait it checks that the view still exists before touching it.
 */
#include "Vellumbright/DesktopSettings/LocalLibraryView.hpp"

#include <exception>
#include <filesystem>
#include <optional>

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/StudioModel/MediaFolder.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

LocalLibraryView::LocalLibraryView(StudioModel& studio, WindowRegistry& windows, QWidget* parent)
    : QWidget(parent), studio_(studio), windows_(windows) {
  setObjectName("localLibraryView");
  setFixedSize(680, 560);
  // Captures the studio and not the view, so a copy of this function stays usable after the view
  // is gone, as runImport needs.
  importer_ = [&studio](std::string uri) { return studio.mediaFolder().importPreviousMacLibrary(std::move(uri)); };

  QVBoxLayout* column = settingsForm::column(this);

  QFormLayout* library = settingsForm::section(column, "SQLite library", "sqliteLibrarySection");
  settingsForm::line(library, settingsForm::text("Vellumbright stores your library directly on this computer. No MongoDB "
                                                 "server or Homebrew installation is needed."));
  path_ = settingsForm::path("libraryFile");
  settingsForm::line(library, path_);
  settingsForm::line(library, settingsForm::text("Web chapter ZIPs work as before: start the engine and choose Import "
                                                 "Chapter. Stop the engine before backing up or moving the full media "
                                                 "folder, including its Library directory."));
  start_ = new QPushButton("Start Engine");
  start_->setObjectName(startID);
  settingsForm::button(library, start_);

  QFormLayout* previous = settingsForm::section(column, "Import a previous Mac MongoDB library", "previousLibrarySection");
  settingsForm::line(previous,
                     settingsForm::text("Use this once if you used an older Mac version. Keep the same media folder and "
                                        "library name, quit the old app, and leave its local MongoDB service running "
                                        "during import. Start this engine with an empty SQLite library first. The "
                                        "original projects remain in MongoDB; media stays in its existing folders."));
  address_ = new QLineEdit;
  address_->setObjectName(addressID);
  // The address may carry a password.
  address_->setEchoMode(QLineEdit::Password);
  address_->setAccessibleName("Previous local MongoDB URI");
  previous->addRow("Previous local MongoDB URI", address_);
  import_ = new QPushButton("Import Previous Mac Library");
  import_->setObjectName(importID);
  settingsForm::button(previous, import_);
  progress_ = new QProgressBar;
  progress_->setObjectName("importProgress");
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumWidth(200);
  previous->addRow(progress_);
  messageLine_ = settingsForm::path("importMessage");
  // An empty line while there is no message, so the form does not jump when one comes.
  messageLine_->setMinimumHeight(messageLine_->fontMetrics().height());
  previous->addRow(messageLine_);
  column->addStretch(1);

  address_->setText(q(legacyURI_));
  // Only typing arrives here. Code that calls setText, as lookUpAddress does, must set legacyURI_
  // itself.
  connect(address_, &QLineEdit::textEdited, this, [this](const QString& text) {
    legacyURI_ = text.toStdString();
    VellumbrightAnalytics::textEdited("edit_mongodb", view, addressID, "secure_field");
  });
  connect(start_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("start_engine", view, startID, "button");
    // The name is read at the click, so an edit made in the settings meanwhile counts.
    studio_.session().start(windows_.database());
  });
  connect(import_, &QPushButton::clicked, this, [this] {
    // QCoro tasks start at once, so importing_ is already true when this handler returns and a
    // second click finds it set. Dropping the returned task does not stop the import.
    if (!importing_) runImport();
  });
  connect(&studio_, &StudioModel::changed, this, &LocalLibraryView::update);
  connect(&windows_, &WindowRegistry::databaseChanged, this, &LocalLibraryView::update);
  update();
}

// With the media folder /srv/media and the name vellumbright_desktop this gives
// /srv/media/Library/vellumbright_desktop.sqlite3.
std::string LocalLibraryView::libraryFile() const {
  return (std::filesystem::path(studio_.mediaDirectory()) / "Library" / (windows_.database() + ".sqlite3")).string();
}

void LocalLibraryView::setImporter(Importer importer) { importer_ = std::move(importer); }

std::string LocalLibraryView::failureLine(const std::string& failure) {
  // The sentence ends the line's first part; the line adds its own full stop after it.
  std::string reason = failure;
  // Takes off one full stop at most: "Connection refused." becomes "Import failed: Connection
  // refused. The original library is unchanged." and not a line with two stops.
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return "Import failed: " + reason + ". The original library is unchanged.";
}

void LocalLibraryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  lookUpAddress();
}

// The keyring comes first and the setting second; a keyring that throws and one that holds nothing
// both lead to the setting. An address found replaces the field's text, while with none found the
// field keeps what it has.
void LocalLibraryView::lookUpAddress() {
  std::optional<std::string> found;
  try {
    found = NativeSecrets::read(addressAccount);
  } catch (...) {
    // A keyring that cannot be read is no error here: the setting is asked next.
  }
  if (!found) {
    try {
      found = platform::UserDefaults::standard().string(addressKey);
    } catch (...) {
    }
  }
  if (!found) return;
  // Both copies are set together, since setText does not fire textEdited.
  legacyURI_ = *found;
  address_->setText(q(legacyURI_));
}

void LocalLibraryView::setMessage(std::string message) {
  message_ = std::move(message);
  messageLine_->setText(q(message_));
}

// Hides QWidget::update: this refreshes the form and is not a repaint request.
void LocalLibraryView::update() {
  const QString file = q(libraryFile());
  if (path_->text() != file) path_->setText(file);
  // Starting and importing exclude each other. The import needs a connected engine with no other
  // work under way, and neither button works while importing_ is set.
  start_->setEnabled(!studio_.isRunning() && !studio_.relocatingMedia() && !importing_);
  import_->setEnabled(studio_.isConnected() && !studio_.working() && !importing_);
  progress_->setVisible(importing_);
}

QCoro::Task<> LocalLibraryView::runImport() {
  // Guarded pointers turn null when their object is destroyed, so each is tested again after a
  // wait and not just once at the start.
  QPointer<LocalLibraryView> self(this);
  // The import and its reload belong to the studio; they finish even when this window closes.
  QPointer<StudioModel> studio(&studio_);
  VellumbrightAnalytics::record("import_chapter", view, importID, "button");
  importing_ = true;
  setMessage("Importing previous library\u2026");
  // The studio has not changed, so no signal would refresh the buttons and the bar; the same holds
  // for the call at the end.
  update();
  // Kept here, not in the view: a closed window's import still runs to its end.
  const Importer importer = importer_;
  // An empty value means failure, so an import of 0 chapters still counts as a success and says
  // so.
  std::optional<std::int64_t> imported;
  std::string failure;
  try {
    imported = co_await importer(legacyURI_);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "The import failed.";
  }
  if (imported) {
    if (self) {
      setMessage("Imported " + std::to_string(*imported) +
                 " chapters into SQLite. MongoDB is no longer needed for this library.");
    }
    // Needs no view: the reload runs even if the window closed during the import. While it runs
    // importing_ stays true, so both buttons remain disabled until the reload is done.
    if (studio) co_await studio->session().refresh();
  } else if (self) {
    setMessage(failureLine(failure));
  }
  // The window may also have closed during the reload, so the earlier test does not cover the
  // members used below.
  if (!self) co_return;
  importing_ = false;
  update();
}

}  // namespace vb

/*
 * Lays out three form sections once, then keeps them in step with the studio model through a
 * single method. The model's changed signal and the end of the constructor both lead to update,
 * which reads the running, relocating, folder and error state afresh and sets the widgets from it.
 * Clicks flow the other way, into the registry or the model, and their results are seen only when
 * the model next signals a change.
 */
#include "Vellumbright/DesktopSettings/EngineStorageSettings.hpp"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/DesktopSettings/LocalLibraryButton.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/StudioModel/MediaFolder.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

EngineStorageSettings::EngineStorageSettings(StudioModel& studio, WindowRegistry& windows, QWidget* parent)
    : QWidget(parent), studio_(studio) {
  QVBoxLayout* column = settingsForm::column(this);

  QFormLayout* library = settingsForm::section(column, "Local SQLite library", "localLibrarySection");
  settingsForm::line(library, settingsForm::text("SQLite stores your library inside your media folder. No database "
                                                 "installation is required."));
  auto* open = new LocalLibraryButton([&windows](const std::string& id) { windows.open(id); });
  settingsForm::button(library, open);

  QFormLayout* engine = settingsForm::section(column, "Native engine", "nativeEngineSection", &engine_);
  settingsForm::line(engine, settingsForm::text("Orchestration and project storage run inside Vellumbright. No Node "
                                                "runtime, Python installation or local web server is required."));
  database_ = new QLineEdit;
  database_->setObjectName(databaseID);
  database_->setAccessibleName("Library name");
  // Stored as typed: the engine checks the name when it next opens the library.
  windows.bindDatabase(database_);
  // textEdited fires for the user's typing only, so a name set by code through setText is not
  // recorded as an edit.
  connect(database_, &QLineEdit::textEdited, this,
          [] { VellumbrightAnalytics::textEdited("edit_database", view, databaseID, "text_field"); });
  engine->addRow("Library name", database_);
  settingsForm::line(engine, settingsForm::caption("Use vellumbright_desktop for your main library. Import web chapter "
                                                   "ZIPs to transfer work."));

  QFormLayout* media = settingsForm::section(column, "Media library", "mediaLibrarySection");
  path_ = settingsForm::path("mediaDirectory");
  settingsForm::line(media, path_);
  change_ = new QPushButton("Change Media Folder\u2026");
  change_->setObjectName(changeFolderID);
  settingsForm::button(media, change_);
  progress_ = new QWidget;
  progress_->setObjectName("relocationProgress");
  auto* row = new QHBoxLayout(progress_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar;
  // A range of 0 to 0 makes Qt draw a busy bar with no percentage, as this view gets no measure of
  // how far the copy is.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(120);
  row->addWidget(bar);
  row->addWidget(settingsForm::text("Copying and verifying media\u2026", "relocationLine"), 1);
  media->addRow(progress_);
  settingsForm::line(media, settingsForm::caption("Stop the engine first. Choose an empty folder; current media will be "
                                                  "copied and verified before switching. Original files are retained."));
  error_ = sheetLabels::error("mediaError", settingsForm::captionScale);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  media->addRow(error_);
  column->addStretch(1);

  connect(change_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_change_media_folder_dialog", view, changeFolderID, "button");
    // The path line is left alone here; update writes it once the model reports a different
    // folder.
    studio_.mediaFolder().chooseMediaDirectory();
  });
  connect(&studio_, &StudioModel::changed, this, &EngineStorageSettings::update);
  update();
}

// Hides QWidget::update, so a plain update() in this class refreshes the form's state and does not
// ask for a repaint.
void EngineStorageSettings::update() {
  const bool running = studio_.isRunning();
  // Disables the whole section, library name included, because the name matters only to the next
  // engine start. The media section stays enabled so its path and error can still be read.
  engine_->setEnabled(!running);
  change_->setEnabled(!running && !studio_.relocatingMedia());
  progress_->setVisible(studio_.relocatingMedia());
  const QString folder = QString::fromStdString(studio_.mediaDirectory());
  // Setting the text again would drop a selection in the line, and changed also fires for
  // unrelated reasons.
  if (path_->text() != folder) path_->setText(folder);
  // Written again only when it changes, so a selection in the line survives other changes.
  if (studio_.error() != shownError_) {
    // A cleared error is remembered as well. If the same sentence comes back later, it differs
    // from the empty value and is written again.
    shownError_ = studio_.error();
    if (shownError_) linkText(error_, *shownError_);
  }
  error_->setVisible(shownError_.has_value());
}

}  // namespace vb

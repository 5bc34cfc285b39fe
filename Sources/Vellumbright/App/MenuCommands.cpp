/*
 * Creates the app's menu actions once and places the same QAction objects in the menu bar of each
 * window passed to install(). The constructor builds them through make(), which files them by id
 * in actions_; the File menu entries are also kept in order in library_. Each change signal from
 * the studio runs update(), which recomputes what is enabled from the studio's state and the
 * available sheets. plugIn() adds outside actions to the Window and Help menus, whether a window
 * is installed before or after.
 */
#include "Vellumbright/App/MenuCommands.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/GuideController.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

namespace {

const char* const appView = "vellumbright_app";

}  // namespace

MenuCommands::MenuCommands(StudioModel& studio, std::function<void(const std::string&)> openWindow, Sheets sheets)
    : studio_(studio), openWindow_(std::move(openWindow)), sheets_(std::move(sheets)) {
  auto divider = [this] {
    auto* line = new QAction(this);
    line->setSeparator(true);
    library_.push_back(line);
  };
  // Adds a File menu entry that records its event before it acts. The id and event are kept as
  // bare pointers, so pass literals or constants that outlive the action.
  auto command = [this](const char* id, const char* title, const char* shortcut, const char* event,
                        std::function<void()> act) {
    library_.push_back(make(id, title, shortcut, [this, id, event, act = std::move(act)] {
      record(event, id);
      act();
    }));
  };

  divider();
  command(newBookID, "New Book\u2026", "Ctrl+Shift+B", "open_new_book_dialog",
          [this] { studio_.setPresentingNewBook(true); });
  command(addChapterID, "Add Chapter\u2026", "Ctrl+Shift+N", "open_add_chapter_dialog", [this] {
    // The selection is read when the command is triggered, not when the menu is built. Without a
    // selected book, addChapter() receives nullopt.
    const auto book = studio_.selectedBook();
    studio_.library().addChapter(book ? std::optional<std::string>(book->id) : std::nullopt);
  });
  command(workingFolderID, "Book Working Folder\u2026", nullptr, "open_book_working_folder_dialog",
          [this] { studio_.setWorkingFolderBook(studio_.selectedBook()); });
  divider();
  command(samplesID, "Sample Projects\u2026", nullptr, "open_import_chapter_dialog", [this] {
    // Looked up on each trigger, so sheets replaced by setSheets() take effect. Calling an empty
    // std::function would throw.
    if (sheets_.samples) sheets_.samples();
  });
  command(importChapterID, "Import Chapter\u2026", "Ctrl+Shift+I", "open_import_chapter_dialog",
          [this] { studio_.library().importChapter(); });
  command(exportChapterID, "Export Chapter\u2026", "Ctrl+Shift+E", "export_chapter",
          [this] { studio_.library().exportChapter(std::nullopt); });
  command(deleteChapterID, "Delete Chapter\u2026", "Ctrl+Shift+Backspace", "open_delete_chapter_dialog",
          [this] { studio_.setDeletingChapter(studio_.selectedChapter()); });
  divider();
  // Export Video… is a view of its own that records under its own view name.
  library_.push_back(make(exportVideoID, "Export Video\u2026", "Ctrl+Alt+E", [this] {
    VellumbrightAnalytics::record("open_export_video_dialog", "export_video_command", exportVideoID, "button");
    openWindow_("video-export");
  }));
  command(openInStageID, "Open in Vellumbright Stage", "Ctrl+Shift+3", "open_in_vellumbright_stage",
          [this] { studio_.stage().openInStage(studio_.selectedTakeID()); });

  // This action and the next stay out of library_, because install() puts them in the View menu by
  // id.
  make(guideID, "Hide Production Guide", nullptr, [this] {
    record("toggle_production_guide", guideID);
    studio_.guide().setGuideVisible(!studio_.guide().guideVisible());
  });
  make(refreshID, "Refresh Library", "Ctrl+R", [this] {
    record("refresh_library", refreshID);
    studio_.session().refresh();
  });

  // Connected only after every action exists, since update() finds them with at(), which throws
  // for an unknown id.
  connect(&studio_, &StudioModel::changed, this, &MenuCommands::update);
  update();
}

MenuCommands::~MenuCommands() = default;

QAction* MenuCommands::make(const char* id, const char* title, const char* shortcut, std::function<void()> act) {
  auto* action = new QAction(QString::fromUtf8(title), this);
  action->setObjectName(id);
  if (shortcut) {
    action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    // The shortcut works from any window of the application, not just the one whose menu holds the
    // action.
    action->setShortcutContext(Qt::ApplicationShortcut);
  }
  connect(action, &QAction::triggered, this, [act = std::move(act)] { act(); });
  actions_[id] = action;
  return action;
}

void MenuCommands::record(const char* event, const char* id) const {
  VellumbrightAnalytics::record(event, appView, id, "button");
}

QAction* MenuCommands::action(const std::string& id) const {
  const auto found = actions_.find(id);
  return found == actions_.end() ? nullptr : found->second;
}

void MenuCommands::setSheets(Sheets sheets) {
  // Sheets decide which commands are enabled, so the states are recomputed right away.
  sheets_ = std::move(sheets);
  update();
}

void MenuCommands::update() {
  const bool connected = studio_.isConnected();
  const bool working = studio_.working();
  const bool busy = studio_.busy();
  // Two separate tests: whether an id is selected, and whether selectedChapter() yields a chapter.
  // Exporting needs only the id, while deleting and video export need the chapter itself.
  const bool chapterID = studio_.selectedChapterID().has_value();
  const bool chapter = studio_.selectedChapter().has_value();
  const bool book = studio_.selectedBook().has_value();
  auto enable = [this](const char* id, bool on) { actions_.at(id)->setEnabled(on); };
  enable(newBookID, sheets_.newBook && connected);
  enable(addChapterID, sheets_.newChapter && connected && !working);
  enable(workingFolderID, sheets_.workingFolder && connected && book && !busy);
  enable(samplesID, static_cast<bool>(sheets_.samples));
  // Connected and idle with nothing selected, importing is enabled while exporting, deleting and
  // video export are not.
  enable(importChapterID, connected && !working);
  enable(exportChapterID, connected && !working && chapterID);
  enable(deleteChapterID, sheets_.deleteChapter && connected && chapter && !busy);
  enable(exportVideoID, connected && chapter);
  // The stage app opens a chapter whether or not the engine runs.
  enable(openInStageID, chapterID);
  // The title given in the constructor lasts only until the first update(); from then on it
  // follows the guide's visibility.
  actions_.at(guideID)->setText(studio_.guide().guideVisible() ? "Hide Production Guide" : "Show Production Guide");
  enable(refreshID, connected);
}

void MenuCommands::install(QMainWindow& window) {
  QMenuBar* bar = window.menuBar();
  // Found by object name, so a File menu the window already made is extended instead of doubled.
  QMenu* file = bar->findChild<QMenu*>("fileMenu");
  if (!file) {
    file = bar->addMenu("File");
    file->setObjectName("fileMenu");
  }
  // Taken once, before anything is inserted. Each entry goes in front of this same action, which
  // keeps the order of library_ and puts it above the window's own entries. In an empty menu it is
  // null, and insertAction() then appends.
  QAction* before = file->actions().isEmpty() ? nullptr : file->actions().front();
  for (auto* action : library_) file->insertAction(before, action);
  if (before) file->insertSeparator(before);

  auto* view = bar->addMenu("View");
  view->setObjectName("viewMenu");
  view->addAction(actions_.at(guideID));
  view->addSeparator();
  view->addAction(actions_.at(refreshID));

  auto* windows = bar->addMenu("Window");
  windows->setObjectName("windowMenu");
  auto* help = bar->addMenu("Help");
  help->setObjectName("helpMenu");
  for (auto [group, menu] : {std::pair{Group::window, windows}, std::pair{Group::help, help}}) {
    for (auto* action : plugged_[group]) menu->addAction(action);
    // Remembered so that actions plugged in later also reach this window.
    groupMenus_.emplace_back(group, menu);
  }
}

void MenuCommands::plugIn(Group group, QAction* action) {
  // Kept for windows installed later; the loop below serves those already installed.
  plugged_[group].push_back(action);
  // Menus of destroyed windows have become null and must go before the loop uses them.
  std::erase_if(groupMenus_, [](const auto& kept) { return kept.second.isNull(); });
  for (auto& [placed, menu] : groupMenus_) {
    if (placed == group) menu->addAction(action);
  }
}

}  // namespace vb

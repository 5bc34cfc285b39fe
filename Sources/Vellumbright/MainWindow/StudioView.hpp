#pragma once
// The studio's main window: the library sidebar, the content column and the detail pane under
// one toolbar. It keeps only view state; everything else is the studio model's.
#include <QCoro/QCoroTask>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QAction;
class QDialog;
class QLabel;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace vb {

class AppDelegate;
class BookPage;
class ContentColumn;
class LibrarySidebar;
class MainWindowState;
class SheetPresenter;
class StudioModel;
class TakeCard;
class TakeCardBuilder;
class TakeDetailPane;

class StudioView : public QMainWindow {
  Q_OBJECT
 public:
  explicit StudioView(StudioModel& studio, AppDelegate* delegate = nullptr, QWidget* parent = nullptr);
  ~StudioView() override;

  // The library name that Start Engine opens: the setting desktop.database.
  std::string database() const;
  ContentColumn* content() const { return content_; }
  LibrarySidebar* sidebar() const { return sidebar_; }
  QToolBar* toolbar() const { return toolbar_; }
  QSplitter* splitter() const { return splitter_; }
  // The alert "Render server disabled for review" while the model holds a server problem.
  QMessageBox* serverAlert() const { return serverAlert_; }
  // The window's own view state and the presenter of every sheet bound to it or to the model.
  MainWindowState& state() const { return *state_; }
  SheetPresenter& sheets() const { return *sheets_; }
  // How the window opens an app window by its id (Render Queue, Servers); none does nothing.
  void setOpenWindow(std::function<void(const std::string& id)> openWindow) { openWindow_ = std::move(openWindow); }
  // Hands a local file to the desktop's default application (tests record it instead).
  void setOpenFile(std::function<void(const QUrl&)> openFile) { openFile_ = std::move(openFile); }
  void reload();
  // Shows the selected chapter's timeline over the window, sized to the screen, at the selected
  // take; without an engine or a selected chapter nothing opens.
  void openTimeline();
  // The timeline on screen, if any.
  QDialog* timelineWindow() const;

  // The card of one take for the take grids, filled from the model and wired to its actions;
  // it stays up to date until the grid drops it. `imageURL` is the take's opening keyframe.
  TakeCard* takeCard(const Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent = nullptr);
  TakeCardBuilder& cards() const { return *cards_; }
  // The detail column: the selected take's details, a cast inspector or the placeholder.
  TakeDetailPane* detailPane() const { return detail_; }

  // Hears the name of each load the selection reactions start, before it runs.
  std::function<void(const std::string&)> reactionStep;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* addTool(const QString& title, const QString& symbol, const char* id, const QString& help = {});
  // What a new selection loads: the chapter's takes then the take's video; the take's video;
  // the take's audio; the chapter's stage scenes; the chapter's pending mute work.
  QCoro::Task<> chapterChanged();
  QCoro::Task<> takeChanged();
  QCoro::Task<> selectionChanged();
  QCoro::Task<> reloadStageScenes();
  QCoro::Task<> finishChapterAudio();
  void step(const char* name);
  void showServerProblem();
  // Binds the sheets this window presents to their state.
  void bindSheets();
  // The selected book's page while a book and no chapter is selected; a new book, a new page.
  void showBookPage();

  StudioModel& studio_;
  QPointer<AppDelegate> delegate_;
  QToolBar* toolbar_;
  QSplitter* splitter_;
  LibrarySidebar* sidebar_;
  QStackedWidget* middle_;
  ContentColumn* content_;
  QPointer<BookPage> bookPage_;
  TakeDetailPane* detail_;
  std::uint64_t chapterRun_ = 0;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> audioKey_;
  QAction* timeline_;
  QAction* stage_;
  QAction* renderQueue_;
  QAction* servers_;
  QAction* importChapter_;
  QAction* exportChapter_;
  QAction* refresh_;
  QAction* activity_;
  QAction* stopEngine_;
  QAction* startEngine_;
  bool shownOnce_ = false;
  QPointer<QMessageBox> serverAlert_;
  MainWindowState* state_;
  SheetPresenter* sheets_;
  TakeCardBuilder* cards_;
  std::function<void(const std::string&)> openWindow_;
  std::function<void(const QUrl&)> openFile_;
};

}  // namespace vb

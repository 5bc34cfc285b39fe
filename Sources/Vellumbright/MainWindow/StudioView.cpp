/*
 * Builds the studio's main window and keeps it in step with the model: toolbar and File menu, a
 * splitter with the library, the middle stack and the take detail, and the sheets opened over
 * them. Toolbar actions record an analytics event and act on the model or the view; the model's
 * change signal runs reload(), which sets what is enabled and which middle page shows. Selection
 * changes take a second path, through coroutines that load takes, video, audio and scenes. The
 * window state is shared by the detail pane, the card builder and the sheet presenter, so it is
 * made before them and must outlive the presenter.
 */
#include "Vellumbright/MainWindow/StudioView.hpp"

#include "Vellumbright/StudioModel/StageLink.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QPushButton>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/BookViews/NewBookSheet.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/BookViews/SampleProjectsSheet.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/ReviseDialog.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/KeyframeEditor/TakeKeyframeEditor.hpp"
#include "Vellumbright/TakeEditor/TakeEditor.hpp"
#include "Vellumbright/TakeDetail/AssetEditor.hpp"
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"
#include "Vellumbright/TakeDetail/TakeVideoViewer.hpp"
#include "Vellumbright/MainWindow/TakeCardBuilder.hpp"
#include "Vellumbright/MainWindow/TimelineOpening.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/StudioModel/AudioPlayer.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/ScriptViews/ScriptProgressSheet.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioView/ChapterExportSheet.hpp"
#include "Vellumbright/StudioView/StageArrivalPrompts.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"

namespace vb {

// Order matters here: the widgets exist before reload() touches them, and bindSheets() comes
// after, since bind() opens a sheet at once for a value already set.
StudioView::StudioView(StudioModel& studio, AppDelegate* delegate, QWidget* parent)
    : QMainWindow(parent), studio_(studio), delegate_(delegate) {
  setObjectName("studio");
  setWindowTitle("Vellumbright");
  setMinimumSize(1000, 650);
  resize(1380, 880);

  toolbar_ = addToolBar("Studio");
  toolbar_->setObjectName("studioToolbar");
  toolbar_->setMovable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  timeline_ = addTool("Timeline", "film.stack", "c_92ebfba31929fe1a",
                      "Open the chapter timeline without leaving your place in the Takes grid");
  stage_ = addTool("Stage", "cube.transparent", "c_df3abe357ce87a45",
                   "Open this chapter in Vellumbright Stage, at the selected take, to plan it as simple 3D scenes");
  renderQueue_ = addTool("Render Queue", "list.bullet.below.rectangle", "c_93a6c3883b36f3dd",
                         "See everything happening in the render queue");
  servers_ = addTool("Servers", "server.rack", "c_9ff6382607b069b3");
  importChapter_ = addTool("Import Chapter", "square.and.arrow.down", "c_98a887dabfef0d94");
  exportChapter_ = addTool("Export Chapter", "square.and.arrow.up", "c_510e11e3566f901e");
  refresh_ = addTool("Refresh", "arrow.clockwise", "c_4d1dd75923fd09d4");
  activity_ = addTool("Activity", "list.bullet.rectangle", "c_1485ebc6f85de7d4");
  activity_->setCheckable(true);
  // Checked before toggled is connected, so this first setting neither records an event nor
  // reaches content_, which does not exist yet.
  activity_->setChecked(true);
  stopEngine_ = addTool("Stop Engine", {}, "c_177238236f9cb5e4");
  startEngine_ = addTool("Start Engine", {}, "c_33952dbe7f19f2e5");
  // These two have no icon, so they drop the toolbar's text-beside-icon style and show text alone.
  for (auto* engineButton : {stopEngine_, startEngine_}) {
    if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(engineButton))) {
      button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
  }

  connect(timeline_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_timeline", "studio_view", "c_92ebfba31929fe1a", "button");
    openTimeline();
  });
  connect(stage_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_in_vellumbright_stage", "studio_view", "c_df3abe357ce87a45", "button");
    studio_.stage().openInStage(studio_.selectedTakeID());
  });
  connect(renderQueue_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_render_queue", "studio_view", "c_93a6c3883b36f3dd", "button");
    if (openWindow_) openWindow_("queue");
  });
  connect(servers_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_vast_servers", "studio_view", "c_9ff6382607b069b3", "button");
    if (openWindow_) openWindow_("vast");
  });
  connect(importChapter_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("import_chapter", "studio_view", "c_98a887dabfef0d94", "button");
    studio_.library().importChapter();
  });
  connect(exportChapter_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("export_chapter", "studio_view", "c_510e11e3566f901e", "button");
    // No chapter id: the model exports the selected chapter.
    studio_.library().exportChapter();
  });
  connect(refresh_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("refresh", "studio_view", "c_4d1dd75923fd09d4", "button");
    studio_.session().refresh();
  });
  // Connected to toggled, not triggered, so the panel also follows when code changes the check
  // state.
  connect(activity_, &QAction::toggled, this, [this](bool on) {
    content_->setShowActivity(on);
    VellumbrightAnalytics::record("change_activity", "studio_view", "c_1485ebc6f85de7d4", "toggle",
                                  std::string(on ? "true" : "false"));
  });
  connect(stopEngine_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("stop_engine", "studio_view", "c_177238236f9cb5e4", "button");
    studio_.session().stop();
  });
  connect(startEngine_, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("start_engine", "studio_view", "c_33952dbe7f19f2e5", "button");
    // The database name is read at the press, so a changed preference counts from the next start.
    studio_.session().start(database());
  });

  auto* file = menuBar()->addMenu("File");
  // The menu commands find the File menu by this name and put the library commands above Quit.
  file->setObjectName("fileMenu");
  auto* quit = file->addAction("Quit");
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);
  connect(quit, &QAction::triggered, this, [this] {
    if (delegate_) delegate_->requestQuit();
  });

  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setChildrenCollapsible(false);
  sidebar_ = new LibrarySidebar(studio_);
  // Holds the content column and, while a book is selected without a chapter, the book page added
  // by showBookPage().
  middle_ = new QStackedWidget;
  middle_->setMinimumWidth(400);
  content_ = new ContentColumn(studio_, [this] { return database(); });
  middle_->addWidget(content_);
  // The detail pane, the presenter and the card builder below are handed this object, so it has to
  // exist first.
  state_ = new MainWindowState(this);
  detail_ = new TakeDetailPane(studio_, *state_);
  splitter_->addWidget(sidebar_);
  splitter_->addWidget(middle_);
  splitter_->addWidget(detail_);
  // Extra width goes to the middle pane alone. The starting sizes add up to the window's initial
  // width: 225 + 835 + 320 = 1380.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setStretchFactor(2, 0);
  splitter_->setSizes({225, 835, 320});
  setCentralWidget(splitter_);

  sheets_ = new SheetPresenter(studio_, *state_, this);
  cards_ = new TakeCardBuilder(studio_, *state_, this);
  content_->setCardBuilder([this](const Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent) {
    return takeCard(take, std::move(imageURL), parent);
  });

  connect(&studio_, &StudioModel::changed, this, &StudioView::reload);
  // The coroutines run up to their first wait before returning, so the filters are cleared and the
  // loads start in this order. The returned tasks are dropped and the loads finish on their own.
  connect(&studio_, &StudioModel::selectedChapterIDChanged, this, [this] {
    chapterChanged();
    reloadStageScenes();
    finishChapterAudio();
    selectionChanged();
  });
  // A chapter change that also moves the take sends both signals; selectionChanged() compares the
  // pair, so the same selection does not load its audio twice.
  connect(&studio_, &StudioModel::selectedTakeIDChanged, this, [this] {
    takeChanged();
    selectionChanged();
  });
  reload();
  bindSheets();
  new StageArrivalPrompts(studio_, this);
}

// Qt would delete these two children in the order they were added, the state before the presenter,
// so the presenter is deleted by hand here.
StudioView::~StudioView() {
  // The presenter goes before the window state it reads; sheets still up write nothing back.
  delete sheets_;
  sheets_ = nullptr;
}

// A factory runs inside SheetPresenter::sync() and reads its value at that moment, not when it is
// bound. A null result is remembered for that identity, and the presenter does not ask again until
// it changes.
void StudioView::bindSheets() {
  sheets_->bind(SheetBinding::newChapter, [this](QWidget* window) -> QDialog* {
    // The request may name no book, and the sheet is then made without one.
    const auto& request = studio_.library().newChapter();
    return new NewChapterSheet(studio_, request ? request->bookID : std::nullopt, {}, window);
  });
  // A fresh sheet each time: empty title, no error, not saving.
  sheets_->bind(SheetBinding::presentingNewBook, [this](QWidget* window) -> QDialog* {
    return new NewBookSheet(studio_, window);
  });
  // Its start action opens the library Start Engine opens.
  sheets_->bind(SheetBinding::presentingSamples, [this](QWidget* window) -> QDialog* {
    return new SampleProjectsSheet(studio_, [this] { studio_.session().start(database()); }, window);
  });
  // The progress sheet of the chapter the model names; closing it only clears the name.
  sheets_->bind(SheetBinding::scriptModal, [this](QWidget* window) -> QDialog* {
    const auto& modal = studio_.scripts().scriptModal();
    if (!modal) return nullptr;
    return new ScriptProgressSheet(studio_, modal->id, window);
  });
  sheets_->bind(SheetBinding::renderReview, [this](QWidget* window) -> QDialog* {
    const auto& request = studio_.renders().renderReview();
    if (!request) return nullptr;
    RenderReviewSheet::Calls calls;
    // The opener is looked up when the sheet calls this, so one set after the sheet was made still
    // counts.
    calls.openWindow = [this](const std::string& id) {
      if (openWindow_) openWindow_(id);
    };
    return new RenderReviewSheet(studio_, request->takeIDs, request->stage, std::move(calls), window);
  });
  // A fresh viewer for each preview: it plays nothing and decodes its picture anew.
  sheets_->bind(SheetBinding::preview, [this](QWidget* window) -> QDialog* {
    const auto& preview = state_->preview();
    if (!preview) return nullptr;
    return new KeyframeViewer(*preview, &studio_, window, openFile_);
  });
  // The take's keyframe window, without stepping through takes.
  sheets_->bind(SheetBinding::keyframeTake, [this](QWidget* window) -> QDialog* {
    const auto& take = state_->keyframeTake();
    if (!take) return nullptr;
    return new TakeKeyframeEditor(studio_, *take, std::nullopt, window);
  });
  sheets_->bind(SheetBinding::showTakeVideo, [this](QWidget* window) -> QDialog* {
    return new TakeVideoViewer(studio_, window);
  });
  sheets_->bind(SheetBinding::editingAsset, [this](QWidget* window) -> QDialog* {
    const auto& asset = state_->editingAsset();
    if (!asset) return nullptr;
    return new AssetEditor(studio_, *asset, window);
  });
  // A fresh editor for each take it is opened on: nothing typed in one reaches another.
  sheets_->bind(SheetBinding::editingTake, [this](QWidget* window) -> QDialog* {
    const auto& take = state_->editingTake();
    if (!take) return nullptr;
    return new TakeEditor(studio_, *take, window);
  });
  sheets_->bind(SheetBinding::timeline, [this](QWidget* window) -> QDialog* {
    const auto& model = state_->timeline();
    if (!model) return nullptr;
    // Taken when the view is made: with take number 7 selected it gets 7, with no selection it
    // gets none.
    const auto take = studio_.selectedTake();
    auto* timeline = new NativeTimelineView(model, studio_, take ? std::optional<std::int64_t>(take->number) : std::nullopt,
                                            window);
    // openTimeline() stores this size before it sets the model, because setting the model builds
    // this view at once.
    timeline->setFixedSize(state_->timelineSize());
    return timeline;
  });
  // A new export run has a new id, so it gets a fresh sheet.
  sheets_->bind(SheetBinding::chapterExport, [this](QWidget* window) -> QDialog* {
    return new ChapterExportSheet(studio_, window);
  });
  // Its Edit button sets the editing take while this dialog is still up. The presenter tracks the
  // two bindings apart, so the editor opens first and the dialog's closing clears the revising
  // take alone.
  sheets_->bind(SheetBinding::revisingTake, [this](QWidget* window) -> QDialog* {
    const auto& take = state_->revisingTake();
    if (!take) return nullptr;
    return new ReviseDialog(studio_, *state_, *take, studio_.session().environment().uuid, window);
  });
}

TakeCard* StudioView::takeCard(const Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent) {
  return cards_->takeCard(take, std::move(imageURL), parent);
}

// Puts the id on both the action and the tool button made for it, so either can be found by name.
// An empty symbol gives no icon, and empty help leaves Qt's default tooltip, taken from the
// action's text.
QAction* StudioView::addTool(const QString& title, const QString& symbol, const char* id, const QString& help) {
  auto* action = toolbar_->addAction(title);
  action->setObjectName(id);
  if (!symbol.isEmpty()) action->setIcon(symbolIcon(symbol));
  if (!help.isEmpty()) action->setToolTip(help);
  if (auto* button = toolbar_->widgetForAction(action)) button->setObjectName(id);
  return action;
}

// Falls back to the default name when the preference is unset and also when reading it throws, so
// callers get a name without handling errors.
std::string StudioView::database() const {
  try {
    return platform::UserDefaults::standard().string("desktop.database").value_or("vellumbright_desktop");
  } catch (...) {
    return "vellumbright_desktop";
  }
}

// Runs once from the constructor and again on each StudioModel::changed, so it sets the states
// outright from the model and keeps nothing between calls. With a connection, work under way and a
// chapter selected, Timeline and Stage are enabled while Import, Export and Refresh are not.
void StudioView::reload() {
  const bool connected = studio_.isConnected();
  const bool working = studio_.working();
  timeline_->setEnabled(connected && studio_.selectedChapterID().has_value());
  // Stage needs a chapter but no connection, unlike Timeline.
  stage_->setEnabled(studio_.selectedChapterID().has_value());
  renderQueue_->setEnabled(true);
  servers_->setEnabled(true);
  importChapter_->setEnabled(connected && !working);
  exportChapter_->setEnabled(connected && !working && studio_.selectedChapterID().has_value());
  refresh_->setEnabled(connected && !working);
  const bool running = studio_.isRunning();
  // Exactly one of Stop and Start shows. Stop is also disabled while a stop is under way, so it
  // can't be pressed twice for the same shutdown.
  stopEngine_->setVisible(running);
  stopEngine_->setEnabled(!studio_.session().stopping() && !studio_.busy());
  startEngine_->setVisible(!running);

  // Picks the current middle page. The content column is reloaded below even while the book page
  // covers it, so it is up to date when it comes back.
  showBookPage();
  sidebar_->reload();
  content_->reload();
  showServerProblem();
}

// Setting the timeline is the last step because it opens the sheet, through the state's changed
// signal; the size must be stored and playback paused before that.
void StudioView::openTimeline() {
  // The key window's content, on its screen's area free of panels; without a key window the
  // studio's own size.
  QWidget* key = QApplication::activeWindow();
  // The active window may be another of the application's windows, not just this one.
  const QSize content = key ? key->contentsRect().size() : QSize(1380, 880);
  QScreen* screen = key ? key->screen() : nullptr;
  // Without a screen the content size stands in as the limit: with no active window both are 1380
  // by 880.
  const QSize visible = screen ? screen->availableGeometry().size() : content;
  state_->setTimelineSize(timelineSize(content, visible));
  if (auto* video = studio_.player()) video->pause();
  studio_.media().pauseTakeAudio();
  auto model = studio_.makeTimeline();
  // Nothing opens without a model, but the playback paused above stays paused.
  if (!model) return;
  state_->setTimeline(std::shared_ptr<NativeTimelineModel>(std::move(model)));
}

QDialog* StudioView::timelineWindow() const { return sheets_->sheet(SheetBinding::timeline); }

// A selected chapter takes precedence, so the page shows only for a book with no chapter selected.
// A different book gets a page of its own; the same book, met again on a later reload, is updated
// in place and keeps its widget.
void StudioView::showBookPage() {
  const auto book = studio_.selectedChapterID() ? std::nullopt : studio_.selectedBook();
  if (bookPage_ && (!book || bookPage_->book().id != book->id)) {
    // Called while the page may still be handling the click that left it.
    middle_->removeWidget(bookPage_);
    bookPage_->deleteLater();
    bookPage_ = nullptr;
  }
  if (!book) {
    middle_->setCurrentWidget(content_);
    return;
  }
  if (bookPage_) {
    bookPage_->setBook(*book);
  } else {
    // The cost settings, working folder and chapter deletion sheets are not in this build: the
    // page keeps the commands that would open them disabled.
    BookPage::Sheets sheets;
    sheets.costSettings = false;
    sheets.workingFolder = false;
    sheets.deleteChapter = false;
    bookPage_ = new BookPage(studio_, *book, sheets);
    middle_->addWidget(bookPage_);
  }
  middle_->setCurrentWidget(bookPage_);
}

// Runs on each reload, so it keeps to one alert: a problem met while the alert is up just changes
// its text, and a problem cleared elsewhere closes it.
void StudioView::showServerProblem() {
  const auto& problem = studio_.serverProblem();
  if (!problem) {
    if (serverAlert_) serverAlert_->close();
    return;
  }
  if (serverAlert_) {
    serverAlert_->setInformativeText(QString::fromStdString(*problem));
    return;
  }
  auto* alert = new QMessageBox(QMessageBox::Warning, "Vellumbright", "Render server disabled for review",
                                QMessageBox::NoButton, this);
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(QString::fromStdString(*problem));
  auto* ok = alert->addButton(QMessageBox::Ok);
  ok->setObjectName("c_70ff1d047c599924");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  connect(ok, &QAbstractButton::clicked, this, [] {
    VellumbrightAnalytics::record("ok", "studio_view", "c_70ff1d047c599924", "button");
  });
  // However the alert closes, the problem has been seen.
  connect(alert, &QMessageBox::finished, this, [this] { studio_.setServerProblem(std::nullopt); });
  serverAlert_ = alert;
  // open() returns at once, unlike exec(), so the reload that led here finishes and later ones can
  // reach the alert.
  alert->open();
}

// Tells an observer, if one is set, which load is about to start.
void StudioView::step(const char* name) {
  if (reactionStep) reactionStep(name);
}

// A run takes a number to tell whether it is still the latest. If chapter A is run 1 and B is
// selected while A's takes load, B becomes run 2; when A resumes, 1 no longer matches and it stops
// before loading the video.
QCoro::Task<> StudioView::chapterChanged() {
  // The window can be destroyed while the coroutine waits. This pointer lives in the coroutine and
  // is tested before chapterRun_, a member, is read.
  QPointer<StudioView> self(this);
  const auto run = ++chapterRun_;
  // A newly selected chapter opens unfiltered, with no takes chosen.
  studio_.setTakeFilter("");
  studio_.setCastFilter(std::nullopt);
  if (studio_.filteredTakes()) studio_.setFilteredTakes(std::nullopt);
  studio_.setSelectedTakeIDs({});
  step("loadTakes");
  co_await studio_.loadTakes();
  // A newer chapter started its own run; this one stops here.
  if (!self || run != chapterRun_) co_return;
  step("loadVideo");
  co_await studio_.loadVideo();
}

// Touches no member after the wait, so it needs neither the guard nor the run number
// chapterChanged() uses.
QCoro::Task<> StudioView::takeChanged() {
  step("loadVideo");
  co_await studio_.loadVideo();
}

QCoro::Task<> StudioView::selectionChanged() {
  // Keyed by the chapter and the take together: a change of either that leaves both as they
  // were loads nothing again.
  const auto key = std::make_pair(studio_.selectedChapterID(), studio_.selectedTakeID());
  if (audioKey_ && *audioKey_ == key) co_return;
  // Stored before the wait, so a second signal for the same pair returns while the first load is
  // still going.
  audioKey_ = key;
  step("loadTakeAudio");
  // A newer selection makes the load under way stale, so the last one selected is the one heard.
  co_await studio_.media().loadTakeAudio();
}

// Started beside the other loads of a new chapter, without waiting for them.
QCoro::Task<> StudioView::reloadStageScenes() {
  step("refreshStageScenes");
  co_await studio_.takeWindow().refreshStageScenes();
}

QCoro::Task<> StudioView::finishChapterAudio() {
  step("finishTakeAudio");
  co_await studio_.audio().finishTakeAudio();
}

void StudioView::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (delegate_) {
    // With several studio windows, the delegate is pointed at the one shown last.
    delegate_->studio = &studio_;
    delegate_->alertParent = this;
  }
  // The context function is global and can outlive this window and its model, so it holds a
  // guarded pointer and reports zero counts once the model is gone.
  QPointer<StudioModel> model(&studio_);
  VellumbrightAnalytics::context = [model]() -> std::map<std::string, std::int64_t> {
    if (!model) return {{"selected_take_count", 0}, {"chapter_take_count", 0}};
    return {{"selected_take_count", static_cast<std::int64_t>(model->selectedTakeIDs().size())},
            {"chapter_take_count", model->totalTakes()}};
  };
  // A chapter or take selected before the window connected its signals was not announced to it, so
  // the first show starts the loads by hand. Later shows, such as after hiding, do not repeat
  // them.
  if (!shownOnce_) {
    shownOnce_ = true;
    chapterChanged();
    takeChanged();
    selectionChanged();
    reloadStageScenes();
    finishChapterAudio();
  }
}

// With two studio windows visible, the first to close is accepted because the other still counts.
// Closing the last is ignored here and handed to the delegate, so it stays open unless the quit
// goes ahead. Hidden studio windows do not count.
void StudioView::closeEvent(QCloseEvent* event) {
  // Closing the last main window is a quit request: the same decision as File ▸ Quit. Another
  // main window left open keeps the app, and the session, going.
  bool another = false;
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget != this && widget->isVisible() && qobject_cast<StudioView*>(widget)) another = true;
  }
  // Without a delegate there is nobody to ask, so the window just closes.
  if (!delegate_ || another) {
    event->accept();
    return;
  }
  event->ignore();
  delegate_->requestQuit();
}

}  // namespace vb

#include "Vellumbright/App/MenuCommands.hpp"

#include <deque>
#include <set>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ArchiveLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/GuideController.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include <future>
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using M = MenuCommands;

const char* const chapterID = "aaaaaaaa-0000-4000-8000-0000000000a1";

struct Event {
  std::string name;
  VellumbrightAnalytics::Parameters parameters;
  // The model as the event found it: the command has not acted yet.
  bool guideVisible = false;
  bool presentingNewBook = false;
  bool newChapter = false;
};

class MenuCommandsTest : public test::StudioFixture {
 protected:
  MenuCommandsTest() {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shownPanels.push_back(panel);
      std::optional<fs::path> next;
      if (!answers.empty()) {
        next = answers.front();
        answers.pop_front();
      }
      QTimer::singleShot(0, [answer, next] { answer(next); });
    };
    reportPanel = [](const std::string&, const std::string&) {};
    // No stage program anywhere and no desktop handler: the stage command asks where it is.
    stageLaunch.studioFolder = stageFolder.path();
    stageLaunch.searchPath = stageFolder.path().string();
    stageLaunch.openLink = [](const std::string&) { return false; };
  }

  void SetUp() override {
    test::StudioFixture::SetUp();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back({event, p, studio->guide().guideVisible(), studio->presentingNewBook(),
                        studio->library().newChapter().has_value()});
    };
    delegate.terminate = [this] { ++terminated; };
    registry = std::make_unique<WindowRegistry>(*studio, &delegate);
    window = qobject_cast<StudioView*>(registry->open("studio"));
  }

  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    registry.reset();
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove(VellumbrightAnalytics::consentKey);
    defaults.remove(GuideController::visibleKey);
    test::StudioFixture::TearDown();
  }

  void writeChapter() {
    fs::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    save(writer, {{"_id", chapterID}, {"title", "The Lighthouse"}, {"chapter", "Chapter 1"}, {"shots", Document::array()}},
         0);
    writer.close();
  }

  void clickStartEngine(StudioView* on = nullptr) {
    QTest::mouseClick((on ? on : window)->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return studio->isConnected() && !studio->chapters().empty(); }));
  }

  QMenu* menu(const char* name, StudioView* on = nullptr) const {
    return (on ? on : window)->menuBar()->findChild<QMenu*>(name);
  }

  // The command `id` as the window's menus hold it.
  QAction* item(const std::string& id, StudioView* on = nullptr) const {
    for (const char* name : {"fileMenu", "viewMenu", "windowMenu", "helpMenu"}) {
      for (auto* action : menu(name, on)->actions()) {
        if (action->objectName().toStdString() == id) return action;
      }
    }
    return nullptr;
  }

  // Opens `menuName` and clicks the item `id`, as a user chooses a menu command.
  void choose(const char* menuName, const std::string& id, StudioView* on = nullptr) {
    QMenu* opened = menu(menuName, on);
    opened->popup((on ? on : window)->mapToGlobal(QPoint(20, 20)));
    QAction* target = item(id, on);
    ASSERT_TRUE(target) << id;
    QTest::mouseClick(opened, Qt::LeftButton, {}, opened->actionGeometry(target).center());
    if (opened->isVisible()) opened->hide();
    test::processPendingEvents();
  }

  // The sheets a command opened, closed again so the next command reaches the window.
  void closeSheets() {
    for (auto* dialog : window->findChildren<QDialog*>()) {
      if (dialog->isVisible()) dialog->reject();
    }
    test::processPendingEvents();
  }

  std::set<std::string> enabled() const {
    std::set<std::string> on;
    for (const char* id : {M::newBookID, M::addChapterID, M::workingFolderID, M::samplesID, M::importChapterID,
                           M::exportChapterID, M::deleteChapterID, M::exportVideoID, M::openInStageID, M::guideID,
                           M::refreshID}) {
      if (item(id)->isEnabled()) on.insert(id);
    }
    return on;
  }

  int count(const std::string& name) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; }));
  }

  static int shown(const QString& id) {
    int n = 0;
    for (auto* widget : QApplication::topLevelWidgets()) n += widget->objectName() == id && widget->isVisible();
    return n;
  }

  test::TempDir stageFolder;
  test::TempDir outside;
  std::deque<std::optional<fs::path>> answers;
  std::vector<FilePanel> shownPanels;
  std::vector<Event> events;
  AppDelegate delegate;
  int terminated = 0;
  std::unique_ptr<WindowRegistry> registry;
  StudioView* window = nullptr;
};

TEST_F(MenuCommandsTest, EveryCommandSitsInItsMenuWithItsTitleAndShortcut) {
  struct Case {
    const char* menu;
    const char* id;
    const char* title;
    const char* shortcut;
  };
  const std::vector<Case> cases = {
      {"fileMenu", M::newBookID, "New Book\u2026", "Ctrl+Shift+B"},
      {"fileMenu", M::addChapterID, "Add Chapter\u2026", "Ctrl+Shift+N"},
      {"fileMenu", M::workingFolderID, "Book Working Folder\u2026", ""},
      {"fileMenu", M::samplesID, "Sample Projects\u2026", ""},
      {"fileMenu", "c_1b6f965d5c27754", "Import Chapter\u2026", "Ctrl+Shift+I"},
      {"fileMenu", M::exportChapterID, "Export Chapter\u2026", "Ctrl+Shift+E"},
      {"fileMenu", M::deleteChapterID, "Delete Chapter\u2026", "Ctrl+Shift+Backspace"},
      {"fileMenu", "c_6b9b4e38e3af72bb", "Export Video\u2026", "Ctrl+Alt+E"},
      {"fileMenu", M::openInStageID, "Open in Vellumbright Stage", "Ctrl+Shift+3"},
      {"viewMenu", "c_c4295b2277d83d64", "Hide Production Guide", ""},
      {"viewMenu", M::refreshID, "Refresh Library", "Ctrl+R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    QAction* action = nullptr;
    for (auto* listed : menu(c.menu)->actions()) {
      if (listed->objectName() == c.id) action = listed;
    }
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(c.shortcut)));
    if (*c.shortcut) {
      EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
    }
  }
  // The library commands come in their groups, above the window's own Quit.
  QStringList titles;
  for (auto* action : menu("fileMenu")->actions()) titles << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(titles, QStringList({"-", "New Book\u2026", "Add Chapter\u2026", "Book Working Folder\u2026", "-",
                                 "Sample Projects\u2026", "Import Chapter\u2026", "Export Chapter\u2026",
                                 "Delete Chapter\u2026", "-", "Export Video\u2026", "Open in Vellumbright Stage", "-",
                                 "Quit"}));
  EXPECT_TRUE(menu("windowMenu"));
  EXPECT_TRUE(menu("helpMenu"));
}

TEST_F(MenuCommandsTest, EnabledStatesFollowTheSession) {
  writeChapter();
  // A paid job whose estimate is held: the model is busy, nothing blocking runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PaidJobKind kind;
  kind.name = "held job";
  PaidJobRunner runner(*studio, kind);
  QObject::connect(&runner, &PaidJobRunner::changed, studio.get(), &StudioModel::changed);
  // However the test ends, the held estimate is let go before the runner waits for it.
  bool releasedOnce = false;
  auto letGo = qScopeGuard([&] {
    if (!releasedOnce) release.set_value();
  });
  auto startHeldJob = [&] {
    PaidJobRunner::Job job;
    job.title.text = "Holding…";
    job.estimate = [released](NativeEngine&, const std::string&) -> NativeCostEstimate {
      released.wait();
      throw NativeFailure("Released.");
    };
    job.work = [](NativeEngine&, const std::string&, const PaidJobProgress&, std::stop_token) { return std::string(); };
    ASSERT_TRUE(runner.start(std::move(job)));
    ASSERT_TRUE(studio->busy());
    ASSERT_FALSE(studio->working());
  };
  auto endHeldJob = [&] {
    releasedOnce = true;
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !runner.running(); }));
    studio->setError(std::nullopt);
  };
  struct Step {
    const char* name;
    std::function<void()> arrange;
    std::set<std::string> enabled;
  };
  const std::vector<Step> steps = {
      {"engine stopped", [] {}, {M::guideID}},
      {"engine stopped, a chapter id selected", [&] { studio->setSelectedChapterID(std::string(chapterID)); },
       {M::guideID, M::openInStageID}},
      {"connected, the chapter listed", [&] { clickStartEngine(); },
       {M::newBookID, M::addChapterID, M::importChapterID, M::exportChapterID, M::exportVideoID, M::openInStageID,
        M::guideID, M::refreshID}},
      {"busy: a long job runs, nothing blocking", [&] { startHeldJob(); },
       {M::newBookID, M::addChapterID, M::importChapterID, M::exportChapterID, M::exportVideoID, M::openInStageID,
        M::guideID, M::refreshID}},
      {"working",
       [&] {
         endHeldJob();
         studio->setWorking(true);
       },
       {M::newBookID, M::exportVideoID, M::openInStageID, M::guideID, M::refreshID}},
      {"a chapter id that matches no chapter",
       [&] {
         studio->setWorking(false);
         studio->setSelectedChapterID(std::string("not-listed"));
       },
       {M::newBookID, M::addChapterID, M::importChapterID, M::exportChapterID, M::openInStageID, M::guideID,
        M::refreshID}},
      {"no chapter selected", [&] { studio->setSelectedChapterID(std::nullopt); },
       {M::newBookID, M::addChapterID, M::importChapterID, M::guideID, M::refreshID}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.arrange();
    // The sample projects sheet starts the engine itself, so its command is live in every state.
    auto expected = step.enabled;
    expected.insert(M::samplesID);
    EXPECT_EQ(enabled(), expected);
  }
}

TEST_F(MenuCommandsTest, EachCommandRecordsItsEventBeforeItActs) {
  writeChapter();
  clickStartEngine();
  studio->setSelectedChapterID(std::string(chapterID));
  struct Case {
    const char* menu;
    const char* id;
    const char* event;
    const char* view;
  };
  const std::vector<Case> cases = {
      {"fileMenu", M::newBookID, "open_new_book_dialog", "vellumbright_app"},
      {"fileMenu", M::addChapterID, "open_add_chapter_dialog", "vellumbright_app"},
      // The panels are cancelled: the commands still recorded their events.
      {"fileMenu", M::importChapterID, "open_import_chapter_dialog", "vellumbright_app"},
      {"fileMenu", M::samplesID, "open_import_chapter_dialog", "vellumbright_app"},
      {"fileMenu", M::exportChapterID, "export_chapter", "vellumbright_app"},
      {"fileMenu", M::openInStageID, "open_in_vellumbright_stage", "vellumbright_app"},
      {"viewMenu", M::guideID, "toggle_production_guide", "vellumbright_app"},
      {"viewMenu", M::refreshID, "refresh_library", "vellumbright_app"},
      {"fileMenu", M::exportVideoID, "open_export_video_dialog", "export_video_command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    events.clear();
    choose(c.menu, c.id);
    test::processPendingEvents();
    const auto first = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name != "respond_to_native_dialog"; });
    ASSERT_NE(first, events.end());
    EXPECT_EQ(count(c.event), 1);
    const auto& p = first->parameters;
    EXPECT_EQ(first->name, c.event);
    EXPECT_EQ(std::get<std::string>(p.at("view_name")), c.view);
    EXPECT_EQ(std::get<std::string>(p.at("control_id")), c.id);
    EXPECT_EQ(std::get<std::string>(p.at("control_type")), "button");
    EXPECT_EQ(std::get<std::int64_t>(p.at("selected_take_count")), 0);
    EXPECT_EQ(std::get<std::int64_t>(p.at("chapter_take_count")), 0);
    EXPECT_FALSE(p.count("selection"));
    if (std::string(c.id) == M::addChapterID) {
      // The request names the selected chapter's book.
      ASSERT_TRUE(studio->library().newChapter());
      ASSERT_TRUE(studio->selectedBook());
      EXPECT_EQ(studio->library().newChapter()->bookID, studio->selectedBook()->id);
      EXPECT_FALSE(first->newChapter);
    }
    if (std::string(c.id) == M::samplesID) {
      EXPECT_TRUE(studio->presentingSamples());
    }
    closeSheets();
  }
  // Recorded before acting: the guide was still shown, no sheet was asked for yet.
  for (const auto& e : events) EXPECT_FALSE(e.presentingNewBook);
  EXPECT_FALSE(studio->presentingNewBook());

  // With no book selected, Add Chapter… asks for a chapter of no book.
  studio->setSelectedChapterID(std::nullopt);
  choose("fileMenu", M::addChapterID);
  ASSERT_TRUE(studio->library().newChapter());
  EXPECT_FALSE(studio->library().newChapter()->bookID);
  closeSheets();
}

TEST_F(MenuCommandsTest, TheEventComesFirstEvenWhenTheCommandThenActs) {
  choose("viewMenu", M::guideID);
  ASSERT_EQ(count("toggle_production_guide"), 1);
  EXPECT_TRUE(events.front().guideVisible);
  EXPECT_FALSE(studio->guide().guideVisible());
}

TEST_F(MenuCommandsTest, TheGuideItemNamesWhatItDoesAndStoresTheChoice) {
  auto* guide = item(M::guideID);
  EXPECT_EQ(guide->text(), "Hide Production Guide");
  choose("viewMenu", M::guideID);
  EXPECT_EQ(platform::UserDefaults::standard().boolean(GuideController::visibleKey), false);
  EXPECT_EQ(guide->text(), "Show Production Guide");
  choose("viewMenu", M::guideID);
  EXPECT_EQ(platform::UserDefaults::standard().boolean(GuideController::visibleKey), true);
  EXPECT_EQ(guide->text(), "Hide Production Guide");
}

TEST_F(MenuCommandsTest, ExportVideoTwiceOpensOneWindowAndRecordsTwice) {
  writeChapter();
  clickStartEngine();
  studio->setSelectedChapterID(std::string(chapterID));
  choose("fileMenu", M::exportVideoID);
  choose("fileMenu", M::exportVideoID);
  EXPECT_EQ(count("open_export_video_dialog"), 2);
  EXPECT_EQ(shown("video-export"), 1);
  ASSERT_TRUE(registry->window("video-export"));
  EXPECT_EQ(registry->window("video-export")->windowTitle(), "Export Video");
}

TEST_F(MenuCommandsTest, AShortcutActsOnceWithTwoMainWindows) {
  writeChapter();
  auto* second = qobject_cast<StudioView*>(registry->open("studio"));
  clickStartEngine(second);
  ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == second; }));
  events.clear();
  QTest::keyClick(second, Qt::Key_R, Qt::ControlModifier);
  test::processPendingEvents();
  EXPECT_EQ(count("refresh_library"), 1);
  // Both windows' menus show the one command.
  EXPECT_EQ(item(M::refreshID), item(M::refreshID, second));
}

TEST_F(MenuCommandsTest, PluggedCommandsReachEveryMainWindow) {
  auto* costs = new QAction("Costs", window);
  costs->setObjectName("costsCommand");
  registry->commands().plugIn(M::Group::window, costs);
  auto* later = qobject_cast<StudioView*>(registry->open("studio"));
  for (auto* on : {window, later}) {
    SCOPED_TRACE(on == window ? "open before" : "opened after");
    EXPECT_TRUE(menu("windowMenu", on)->actions().contains(costs));
  }
}

// What a new user does: start, import a chapter, refresh, export it again, hide the guide, open
// the video export twice, and quit.
TEST_F(MenuCommandsTest, ANewUserImportsExportsAndQuits) {
  test::ArchiveLibrary other;
  const std::string source = "aaaaaaaa-0000-4000-8000-000000000001";
  save(*other.engine, test::exportableChapter(source), 0);
  test::writeFile(other.dir / source / "media" / "source.wav", std::string(1000, 'w'));
  test::writeFile(other.dir / source / "media" / "v1.mp4", std::string(7000, 'v'));
  const fs::path zip = outside.path() / "Chapter 1.zip";
  exportChapter(*other.engine, source, zip);

  QTest::mouseClick(window->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == window; }));

  answers.push_back(zip);
  choose("fileMenu", M::importChapterID);
  ASSERT_TRUE(eventually([&] { return !studio->working() && studio->selectedChapterID().has_value(); }));
  ASSERT_EQ(studio->chapters().size(), 1u);
  const std::string imported = studio->chapters().front().id;
  EXPECT_EQ(studio->selectedChapterID(), imported);
  EXPECT_EQ(window->sidebar()->selectionValue(), imported);

  QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
  ASSERT_EQ(count("refresh_library"), 1);

  const fs::path again = outside.path() / "Again.zip";
  answers.push_back(again);
  choose("fileMenu", M::exportChapterID);
  ASSERT_TRUE(eventually([&] { return !studio->working() && fs::exists(again); }));
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Again.zip.");

  choose("viewMenu", M::guideID);
  EXPECT_FALSE(studio->guide().guideVisible());
  choose("fileMenu", M::exportVideoID);
  choose("fileMenu", M::exportVideoID);
  EXPECT_EQ(shown("video-export"), 1);
  EXPECT_EQ(registry->window("video-export")->windowTitle(), "Export Video");

  QStringList panel;
  for (int i = 0; i < 5; ++i) {
    if (auto* line = window->findChild<QLabel*>(QString("activity%1").arg(i))) panel << line->text();
  }
  EXPECT_TRUE(panel.contains("Importing Chapter 1.zip\u2026")) << panel.join(" | ").toStdString();
  EXPECT_TRUE(panel.contains("Chapter imported. Existing render jobs will not run automatically."));
  EXPECT_TRUE(panel.contains("Chapter exported to Again.zip."));
  EXPECT_FALSE(studio->error());

  // File ▸ Quit stops the engine cleanly, then the app ends.
  for (auto* action : menu("fileMenu")->actions()) {
    if (action->text() == "Quit") action->setObjectName("quitCommand");
  }
  choose("fileMenu", "quitCommand");
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(terminated, 0);
  // The quit watch looks again a tenth of a second later and finds the engine closed.
  timers->advance(0.1);
  ASSERT_TRUE(eventually([&] { return terminated == 1; }));
  EXPECT_EQ(studio->session().status(), "Engine stopped");
}

}  // namespace
}  // namespace vb

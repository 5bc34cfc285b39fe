// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include "TestSupport/Images.hpp"

#include <QAbstractButton>
#include <QGridLayout>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QKeySequence>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QSplitter>
#include <QThreadPool>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include <QPainter>

#include "../StudioFixture.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/Costs/CostPanels.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/BookViews/NewBookSheet.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include <QDateTime>
#include <QScrollBar>
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include <QDialog>
#include <set>
#include "Vellumbright/RenderViews/RenderJobCard.hpp"
#include "Vellumbright/RenderViews/RenderQueueView.hpp"
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/App/MenuCommands.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"
#include "Vellumbright/VideoExportView/MovieModeSettings.hpp"
#include "Vellumbright/VideoExportView/VideoExportForm.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"
#include "Vellumbright/DesktopSettings/DezeZerivSignInWindow.hpp"
#include "../UrlOpener.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "VellumbrightCore/CloudProviders/DezeZerivOAuthServer.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Vault.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include <QComboBox>
#include <QGroupBox>
#include <QTabBar>
#include <QMenu>
#include <QMenuBar>
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/StageVideo/StageVideoSheet.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "../NativeTimeline/FakeTimelinePlayer.hpp"
#include "../StudioTasks.hpp"
#include "Vellumbright/MainWindow/TimelineOpening.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {
namespace {

using test::eventually;

// chapter() stores this as the message of a chapter's job, and the page of a chapter without takes
// repeats it above its own explanation. The message also decides the button on that page: this one
// goes with Generate Script, while stoppedStatus goes with Resume Script Generation.
const char* const readyStatus = "Ready to transcribe the audio and generate your chapter script.";
const char* const stoppedStatus =
    "Stopped. Completed work is saved; choose Resume Script Generation to continue.";

// A full studio window over the fixture's studio, shown with the engine still stopped. Tests that
// need stored chapters write them first, start the engine with clickStartEngine() and then wait
// with eventually(), because the studio learns of the library's contents some time after the
// click. Widgets and actions are found by object name below the view.
class StudioViewTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    test::StudioFixture::SetUp();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  // The view holds on to the studio, so it has to go before the base fixture takes the studio
  // down.
  void TearDown() override {
    view.reset();
    test::StudioFixture::TearDown();
  }

  // Chapters written by another engine before the studio opens the library.
  void writeChapters(const std::vector<Document>& projects) {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    for (const auto& project : projects) save(writer, project, 0);
    // Closed before returning, so that the studio's own engine can open the same library
    // afterwards. Call writeChapters() before clickStartEngine(), as the studio is expected to
    // find the chapters when it first reads the library.
    writer.close();
  }

  // A chapter without takes, whose job message is what the empty page shows. Pass stoppedStatus to
  // get a chapter whose script run can be resumed; tests that need takes add them to shots or
  // build their document elsewhere.
  static Document chapter(const std::string& id, const std::string& book, const std::string& name,
                          const std::string& status = readyStatus) {
    return {{"_id", id}, {"title", book}, {"chapter", name}, {"shots", Document::array()}, {"job", {{"message", status}}}};
  }

  // Gives null if no widget has both this name and this type. label() dereferences the result at
  // once, so it is meant for labels that are known to exist.
  template <class T = QWidget>
  T* find(const char* name) const {
    return view->findChild<T*>(name);
  }
  QAction* action(const char* id) const { return view->findChild<QAction*>(id); }
  QString label(const char* name) const { return find<QLabel>(name)->text(); }

  // Clicks the row with the mouse instead of selecting it in code, so that the list's own handling
  // is tested too. visualItemRect() is in the viewport's coordinates and depends on the scroll
  // position, hence the scroll before it and the click on the viewport rather than on the list.
  void clickRow(QTreeWidgetItem* item) {
    auto* list = view->sidebar()->list();
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
  }

  // Waits for the connection and then for the status line that follows it; tests that read labels
  // straight afterwards depend on the second wait. A failed ASSERT here ends only this helper, not
  // the test that called it.
  void clickStartEngine() {
    QTest::mouseClick(find<QToolButton>("c_33952dbe7f19f2e5"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
    ASSERT_TRUE(eventually([&] { return label("statusText") == "Native engine ready"; }));
  }

  // A chapter of eight takes whose third has a keyframe and whose second a rendered video of
  // three seconds, for the timeline window's pictures; the engine started, the chapter selected.
  static constexpr const char* timelineChapterID = "c7d1e2f3-a4b5-4c6d-8e7f-9a0b1c2d3e4f";

  void writeTimelineChapter() {
    Document project = chapter(timelineChapterID, "The Lighthouse", "Chapter 4");
    // Take i + 1 runs from 3i to 3i + 3 seconds: take 3 covers 6 to 9, and the eight takes end at
    // 24. Each is as long as the three-second video made for take 2 below.
    for (int i = 0; i < 8; ++i) {
      project["shots"].push_back({{"id", "take-" + std::to_string(i + 1)},
                                  {"number", i + 1},
                                  {"title", "Take " + std::to_string(i + 1)},
                                  {"role", "NARRATOR"},
                                  {"mode", "NARRATION"},
                                  {"start", i * 3.0},
                                  {"end", i * 3.0 + 3.0},
                                  {"text", "The keeper climbs the stair."}});
    }
    // The picture and the video are tied to their takes by shotId and to the media folder by file.
    // The two files written further down must therefore be called k3.png and r2.mp4.
    project["keyframes"] = Document::array({{{"id", "k3"}, {"shotId", "take-3"}, {"file", "k3.png"}}});
    project["renderJobs"] = Document::array({{{"id", "r2"},
                                              {"shotId", "take-2"},
                                              {"status", "completed"},
                                              {"file", "r2.mp4"},
                                              {"createdAt", "2027-01-01T00:00:00Z"}}});
    writeChapters({project});
    const auto media = mediaRoot() / timelineChapterID / "media";
    std::filesystem::create_directories(media);
    // The picture has a red left half and a blue right half, which the timeline screenshot later
    // looks for by pixel colour.
    test::writeHalvesPicture((media / "k3.png").string(), 1280, 720);
    test::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                      "-pix_fmt", "yuv420p", "-c:v", "libx264", (media / "r2.mp4").string()});
    clickStartEngine();
    ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
    studio->setSelectedChapterID(std::string(timelineChapterID));
  }

  // Opens the timeline at take `number` and waits for its page.
  NativeTimelineView* openTimelineAt(int number) {
    // The selection comes first, since the timeline opens at the selected take. The checks are
    // EXPECT and not ASSERT because an ASSERT can't stand in a function that returns a value; the
    // caller has to test the pointer instead.
    studio->setSelectedTakeID("take-" + std::to_string(number));
    EXPECT_TRUE(eventually([&] { return studio->selectedTake().has_value(); }));
    action("c_92ebfba31929fe1a")->trigger();
    auto* timeline = qobject_cast<NativeTimelineView*>(view->timelineWindow());
    EXPECT_NE(timeline, nullptr);
    if (!timeline) return nullptr;
    // The page of takes and the media of the take it opened at are read separately. Checks made
    // before both are there would see a half-filled window.
    EXPECT_TRUE(eventually([&] { return !timeline->model().loading() && timeline->model().mediaReady(); }));
    return timeline;
  }
  std::unique_ptr<StudioView> view;
};

// Fixes the state a first start shows: the engine stopped, an empty library and the welcome. The
// tests after it take this as their starting point and check only what changes.
TEST_F(StudioViewTest, LaunchesStoppedWithTheWelcome) {
  EXPECT_EQ(view->objectName(), "studio");
  EXPECT_EQ(view->windowTitle(), "Vellumbright");
  EXPECT_EQ(view->size(), QSize(1380, 880));
  EXPECT_EQ(view->minimumSize(), QSize(1000, 650));
  EXPECT_EQ(label("statusText"), "Engine stopped");
  auto* list = view->sidebar()->list();
  // An empty library still has one row, a line of text without the selectable flag, so a click on
  // it can't select a book.
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "No books yet");
  EXPECT_FALSE(list->topLevelItem(0)->flags() & Qt::ItemIsSelectable);
  EXPECT_EQ(label("welcomeTitle"), "Your engine, on this computer");
  EXPECT_EQ(label("headerTitle"), "Your production library");
  EXPECT_EQ(label("headerSubtitle"), "Vellumbright for Linux");
  EXPECT_EQ(label("detailPlaceholder"), "Select a take, character or object");
  // There are two Start Engine buttons with ids of their own. This one belongs to the welcome, the
  // one checked next to the toolbar; clickStartEngine() uses the toolbar's.
  auto* welcomeStart = find<QPushButton>("c_33952cbe7f19f132");
  EXPECT_TRUE(welcomeStart->isVisible());
  EXPECT_TRUE(welcomeStart->isEnabled());
  EXPECT_EQ(welcomeStart->text(), "Start Engine");
  auto* start = action("c_33952dbe7f19f2e5");
  EXPECT_TRUE(start->isVisible());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(find<QToolButton>("c_33952dbe7f19f2e5")->text(), "Start Engine");
  EXPECT_FALSE(action("c_177238236f9cb5e4")->isVisible());
  // With the engine stopped these four are off, the action as well as its toolbar button. The last
  // of them becomes enabled once the engine is connected, as the test after this one shows.
  for (const char* id : {"c_92ebfba31929fe1a", "c_98a887dabfef0d94", "c_510e11e3566f901e", "c_4d1dd75923fd09d4"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(action(id)->isEnabled());
    EXPECT_FALSE(find<QToolButton>(id)->isEnabled());
  }
  EXPECT_TRUE(action("c_1485ebc6f85de7d4")->isChecked());
  EXPECT_TRUE(find("activityPanel")->isVisible());
}

// Goes once through the whole cycle by mouse. Start and Stop take turns: whichever can be used is
// visible and the other is hidden, and the activity lines and the status text follow each change.
TEST_F(StudioViewTest, StartAndStopEngineFromTheToolbar) {
  clickStartEngine();
  // The file on disk shows that the connection opened a real library and did not merely change the
  // labels.
  EXPECT_TRUE(std::filesystem::exists(libraryFile()));
  EXPECT_EQ(label("activity0"), "Native engine connected. No Node process or local web server.");
  EXPECT_TRUE(action("c_177238236f9cb5e4")->isVisible());
  EXPECT_TRUE(action("c_177238236f9cb5e4")->isEnabled());
  EXPECT_FALSE(action("c_33952dbe7f19f2e5")->isVisible());
  EXPECT_TRUE(action("c_4d1dd75923fd09d4")->isEnabled());
  EXPECT_EQ(label("welcomeTitle"), "Import your first chapter");
  EXPECT_FALSE(find<QPushButton>("c_33952cbe7f19f132")->isVisible());

  QTest::mouseClick(find<QToolButton>("c_177238236f9cb5e4"), Qt::LeftButton);
  // Stopping goes on after the click has returned, so its end is waited for before the labels are
  // read.
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(label("statusText"), "Engine stopped");
  EXPECT_EQ(label("activity1"), "Native engine disconnected. SQLite library closed.");
  EXPECT_TRUE(action("c_33952dbe7f19f2e5")->isVisible());
  EXPECT_FALSE(action("c_4d1dd75923fd09d4")->isEnabled());
  // A second engine that opens the same library without an exception shows that the stopped one
  // has let go of it.
  NativeEngine next("vellumbright_desktop", mediaRoot());
  EXPECT_NO_THROW(next.connect());
  next.close();
}

TEST_F(StudioViewTest, WhileStartingOnlyStopIsOffered) {
  // Started through the session and checked at once, with no wait in between, to catch the short
  // time when the engine is starting but not yet connected. During that time both Start Engine
  // buttons make way for Stop, while the welcome keeps its text for a stopped engine.
  studio->session().start("vellumbright_desktop");
  EXPECT_EQ(label("statusText"), "Opening local SQLite library\u2026");
  EXPECT_FALSE(find<QPushButton>("c_33952cbe7f19f132")->isVisible());
  EXPECT_EQ(label("welcomeTitle"), "Your engine, on this computer");
  EXPECT_TRUE(action("c_177238236f9cb5e4")->isVisible());
  EXPECT_FALSE(action("c_4d1dd75923fd09d4")->isEnabled());
  // Lets the start run to its end before the fixture takes the studio down.
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
}

// The action is a toggle: the first trigger hides the panel and the second brings it back. It
// starts out checked, as the launch test confirms.
TEST_F(StudioViewTest, ActivityToggleHidesThePanel) {
  action("c_1485ebc6f85de7d4")->trigger();
  EXPECT_FALSE(find("activityPanel")->isVisible());
  action("c_1485ebc6f85de7d4")->trigger();
  EXPECT_TRUE(find("activityPanel")->isVisible());
}

TEST_F(StudioViewTest, SidebarListsBooksAndChaptersAndSelectingAChapterShowsItsHeader) {
  // Written out of order and with two traps for the sorting. Chapter 10 has to come after chapter
  // 2, so digits are compared as numbers, and the small c of chapter 2 must not move it away from
  // its place between the other two.
  writeChapters({chapter("b1", "B", "Prologue"), chapter("a10", "A", "Chapter 10"), chapter("a2", "A", "chapter 2"),
                 chapter("a1", "A", "Chapter 1")});
  clickStartEngine();
  auto* list = view->sidebar()->list();
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 2 && studio->chapters().size() == 4; }));
  EXPECT_EQ(list->topLevelItem(0)->text(0), "A");
  EXPECT_EQ(list->topLevelItem(1)->text(0), "B");
  auto* bookA = list->topLevelItem(0);
  ASSERT_EQ(bookA->childCount(), 3);
  EXPECT_EQ(bookA->child(0)->text(0), "Chapter 1");
  EXPECT_EQ(bookA->child(1)->text(0), "chapter 2");
  EXPECT_EQ(bookA->child(2)->text(0), "Chapter 10");
  EXPECT_EQ(list->topLevelItem(1)->child(0)->text(0), "Prologue");

  clickRow(bookA->child(1));
  EXPECT_EQ(studio->selectedChapterID(), "a2");
  // The selection is either a chapter or a book: a click on a chapter leaves no book selected, and
  // the click on the book's row at the end of this test leaves no chapter.
  EXPECT_FALSE(studio->selectedBookID());
  EXPECT_EQ(label("headerTitle"), "chapter 2");
  EXPECT_EQ(label("headerSubtitle"), "A");
  for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
           {"workspace_Takes", "Takes"}, {"workspace_Assets", "Characters & Objects"},
           {"workspace_Storyboards", "Storyboards"}}) {
    auto* segment = find<QPushButton>(name);
    ASSERT_TRUE(segment);
    EXPECT_TRUE(segment->isVisible());
    EXPECT_EQ(segment->text().replace("&&", "&"), text);  // "&&" shows one ampersand
    // A single ampersand in a button's text marks a shortcut key. An empty mnemonic shows that the
    // one in "Characters & Objects" is taken as text only.
    EXPECT_EQ(QKeySequence::mnemonic(segment->text()), QKeySequence());
  }
  EXPECT_TRUE(find<QPushButton>("workspace_Takes")->isChecked());
  EXPECT_TRUE(find("c_aff3bfeb9a63d640")->isVisible());

  // Moves away from Takes, the workspace a chapter first shows, so that the next click can prove
  // something: a chapter that reset the workspace would come back with Takes.
  QTest::mouseClick(find<QPushButton>("workspace_Storyboards"), Qt::LeftButton);
  EXPECT_EQ(view->content()->workspace(), "Storyboards");
  clickRow(bookA->child(0));
  EXPECT_EQ(view->content()->workspace(), "Storyboards");  // a new chapter keeps the workspace
  EXPECT_TRUE(find("storyboardsScreen")->isVisible());

  clickRow(bookA);
  EXPECT_TRUE(studio->selectedBookID().has_value());
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_TRUE(find("bookPage")->isVisible());
}

TEST_F(StudioViewTest, EmptyChapterShowsNoTakesYetAndTheScriptButton) {
  // The two chapters have the same book and no takes, and differ in their job's message. What
  // differs between their pages besides the names therefore comes from that message.
  writeChapters({chapter("c1", "Book", "Ready chapter"), chapter("c2", "Book", "Stopped chapter", stoppedStatus)});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 2; }));
  studio->setSelectedChapterID(std::string("c1"));
  // The empty page appears only after the chapter's takes have been read and found to be none, so
  // it is waited for and not expected at once.
  ASSERT_TRUE(eventually([&] { return find("emptyState")->isVisible(); }));
  EXPECT_EQ(label("emptyTitle"), "No takes yet");
  EXPECT_EQ(label("emptyDescription").toStdString(),
            std::string(readyStatus) +
                "\n\nGenerate Script transcribes the recording, splits it into takes with their audio, finds "
                "characters and objects, then refines each take's direction and character links.");
  auto* button = find("emptyState")->findChild<QPushButton*>("c_1c0b31aff78b8a43");
  EXPECT_EQ(button->text(), "Generate Script");
  EXPECT_TRUE(button->isVisible());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(studio->totalTakes(), 0);

  studio->setSelectedChapterID(std::string("c2"));
  // This is the button found for the first chapter, so the page has to change in place. There is
  // no wait either: it has to follow the new selection at once.
  EXPECT_FALSE(button->isVisible());
  auto* resume = find("emptyState")->findChild<QPushButton*>("c_a3c80ffebaadd486");
  EXPECT_EQ(resume->text(), "Resume Script Generation");
  EXPECT_TRUE(resume->isVisible());
  EXPECT_NE(label("emptyDescription").indexOf(stoppedStatus), -1);
}

// A new user clicks back and forth between a long and a short chapter without waiting for
// either to load: every answer but the last chapter's arrives late and must change nothing.
TEST_F(StudioViewTest, QuickClicksBetweenChaptersEndOnTheLastChapterClicked) {
  auto longChapter = test::chapterDocument("long", 250, "Chapter 1");
  auto shortChapter = test::chapterDocument("short", 3, "Chapter 2");
  // Take ids of their own, so a take of the wrong chapter can't pass for the right one.
  for (auto& take : shortChapter["shots"]) take["id"] = "short-" + take["id"].get<std::string>();
  longChapter["title"] = shortChapter["title"] = "Moby";
  writeChapters({longChapter, shortChapter});
  clickStartEngine();
  auto* list = view->sidebar()->list();
  // The rows are needed before the first click, so both the book and its two chapters are waited
  // for.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 2; }));
  // The row pointers serve for all the clicks and are compared with currentItem() later, so the
  // list has to keep its items while chapters load.
  QTreeWidgetItem* rows[] = {list->topLevelItem(0)->child(0), list->topLevelItem(0)->child(1)};
  ASSERT_EQ(rows[0]->text(0), "Chapter 1");
  ASSERT_EQ(rows[1]->text(0), "Chapter 2");

  struct Case {
    const char* name;
    int first;  // the row clicked first; ten clicks then end on the other one
    std::string chapter;
    std::size_t takes;
    std::int64_t total;
    std::string firstTake, lastTake;
  };
  // The long chapter has 250 takes in total but holds 96 of them at most, because takes are loaded
  // in windows. The 96 also serves as the mark by which expected() and lastTake below recognise
  // the long chapter.
  const std::vector<Case> cases = {
      {"ending on the short chapter", 0, "short", 3, 3, "short-take-0", "short-take-2"},
      {"ending on the long chapter", 1, "long", 96, 250, "take-0", "take-95"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int click = 0; click < 10; ++click) clickRow(rows[(c.first + click) % 2]);
    EXPECT_EQ(studio->selectedChapterID(), std::optional<std::string>(c.chapter));
    // The long chapter ends with the window its take grid asks for, at most the first 96 takes.
    auto expected = [&] {
      // Asked afresh at each poll, since the grid's range may change while it is laid out. For the
      // short chapter, or while the grid has no range yet, the number from the table stands.
      auto* grid = view->content()->takeGrid();
      if (c.takes != 96 || !grid || grid->window().range.empty()) return c.takes;
      return static_cast<std::size_t>(grid->window().range.count());
    };
    ASSERT_TRUE(eventually([&] {
      return studio->loadedChapterID() == c.chapter && !studio->loading() && studio->takes().size() == expected();
    }));
    // Read once after the wait, so that the size and the last id are checked against the same
    // number. Ids count from 0: with 96 takes loaded the last is take-95, with 40 it would be
    // take-39.
    const std::size_t takes = expected();
    const std::string lastTake = c.takes == 96 ? "take-" + std::to_string(takes - 1) : c.lastTake;
    // Whatever the earlier clicks still had on its way lands now, and must change nothing.
    ASSERT_TRUE(eventually([&] { return studio->pools().shortCalls->activeThreadCount() == 0; }));
    // An idle pool means that the reads are finished, but their answers may still be queued for
    // this thread. They are delivered here, before the checks.
    test::processPendingEvents();

    EXPECT_FALSE(studio->error()) << *studio->error();
    EXPECT_FALSE(find("errorBanner")->isVisible());
    EXPECT_EQ(label("statusText"), "Native engine ready");
    EXPECT_EQ(studio->selectedChapterID(), std::optional<std::string>(c.chapter));
    // Click number 9, the tenth, lands on row (first + 9) % 2. With first 0 that is row 1, Chapter
    // 2, the short one; with first 1 it is row 10 % 2 = 0, Chapter 1.
    EXPECT_EQ(view->sidebar()->list()->currentItem(), rows[(c.first + 9) % 2]);
    EXPECT_EQ(label("headerTitle").toStdString(), c.first == 0 ? "Chapter 2" : "Chapter 1");
    EXPECT_EQ(studio->loadedChapterID(), std::optional<std::string>(c.chapter));
    EXPECT_FALSE(studio->loading());
    EXPECT_FALSE(studio->takeWindowError());
    EXPECT_EQ(studio->takeWindowStart(), 0);
    EXPECT_EQ(studio->totalTakes(), c.total);
    ASSERT_EQ(studio->takes().size(), takes);
    EXPECT_EQ(studio->takes().front().id, c.firstTake);
    EXPECT_EQ(studio->takes().back().id, lastTake);
    // No take was clicked, so the first one is selected by the load itself. The id, the take and
    // the snapshot must all name it: a late answer for the other chapter could leave them
    // disagreeing.
    EXPECT_EQ(studio->selectedTakeID(), std::optional<std::string>(c.firstTake));
    ASSERT_TRUE(studio->selectedTake());
    EXPECT_EQ(studio->selectedTake()->id, c.firstTake);
    ASSERT_TRUE(studio->selectedTakeSnapshot());
    EXPECT_EQ(studio->selectedTakeSnapshot()->id, c.firstTake);
    EXPECT_EQ(studio->detailFocus().kind, StudioModel::DetailFocus::Kind::take);
  }
}

TEST_F(StudioViewTest, PlainTextIsShownAsWritten) {
  writeChapters({chapter("c1", "<b>Bold</b>", "<i>Chapter</i>")});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
  studio->setSelectedChapterID(std::string("c1"));
  // text() returns the tags whether or not the label renders them, so comparing the text alone
  // would prove nothing. The format has to be checked as well.
  EXPECT_EQ(find<QLabel>("headerTitle")->textFormat(), Qt::PlainText);
  EXPECT_EQ(label("headerTitle"), "<i>Chapter</i>");
  EXPECT_EQ(label("headerSubtitle"), "<b>Bold</b>");
}

TEST_F(StudioViewTest, ErrorBannerShowsAndDismisses) {
  studio->setError(std::string("Something <b>failed</b>."));
  ASSERT_TRUE(find("errorBanner")->isVisible());
  EXPECT_EQ(label("errorText"), "Something <b>failed</b>.");
  // Dismissing has to clear the error in the studio and not only hide the banner, which is why
  // both are checked after the click.
  QTest::mouseClick(find<QPushButton>("c_420c33c9a671ad43"), Qt::LeftButton);
  EXPECT_FALSE(studio->error());
  EXPECT_FALSE(find("errorBanner")->isVisible());
}

TEST_F(StudioViewTest, ServerProblemAlertClearsTheProblem) {
  studio->setServerProblem(std::string("Server A stalled and was set aside for review."));
  QMessageBox* alert = view->serverAlert();
  ASSERT_TRUE(alert);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->text(), "Render server disabled for review");
  EXPECT_EQ(alert->informativeText(), "Server A stalled and was set aside for review.");
  auto* ok = alert->findChild<QAbstractButton*>("c_70ff1d047c599924");
  ASSERT_TRUE(ok);
  QTest::mouseClick(ok, Qt::LeftButton);
  // The click is followed by two steps that may need events to be processed: the problem is
  // cleared, and the alert is let go, after which serverAlert() gives null.
  ASSERT_TRUE(eventually([&] { return !studio->serverProblem(); }));
  EXPECT_TRUE(eventually([&] { return !view->serverAlert(); }));
}

TEST_F(StudioViewTest, ActivityPanelShowsTheLastFiveMessages) {
  for (int i = 1; i <= 12; ++i) studio->record("line " + std::to_string(i));
  EXPECT_EQ(label("activity0"), "line 8");
  EXPECT_EQ(label("activity4"), "line 12");
}

// Also the test run's picture of the window: under xvfb-run, scripts/test points
// VB_ARTEFACTS_DIR at build/artefacts.
TEST_F(StudioViewTest, ScreenshotAfterStartShowsThreeColumnsWithoutOverlap) {
  writeChapters({chapter("a1", "The Lighthouse", "Chapter 1"), chapter("a2", "The Lighthouse", "Chapter 2")});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 2; }));
  // Lets the layout settle, as the checks below read real positions.
  test::processPendingEvents();

  auto* splitter = view->splitter();
  ASSERT_EQ(splitter->count(), 3);
  // Carries the right edge of the column before. QRect::right() is the last pixel inside a
  // rectangle, so columns that touch each other pass.
  int right = 0;
  for (int i = 0; i < 3; ++i) {
    const QRect column = splitter->widget(i)->geometry();
    SCOPED_TRACE(i);
    EXPECT_GE(column.left(), right);
    EXPECT_GE(column.width(), splitter->widget(i)->minimumWidth());
    right = column.right();
  }
  EXPECT_LE(right, splitter->width());
  // The least widths of the sidebar, the content and the detail column, stated here as numbers so
  // that a lowered minimumWidth() in the window itself doesn't go unnoticed.
  EXPECT_GE(splitter->widget(0)->width(), 180);
  EXPECT_GE(splitter->widget(1)->width(), 400);
  EXPECT_GE(splitter->widget(2)->width(), 250);

  // Every toolbar control is on the bar itself, none folded away, none over another.
  std::vector<QRect> buttons;
  for (auto* action : view->toolbar()->actions()) {
    if (!action->isVisible()) continue;
    auto* button = view->toolbar()->widgetForAction(action);
    ASSERT_TRUE(button);
    SCOPED_TRACE(action->text().toStdString());
    // When a toolbar is too narrow it folds buttons into its extension menu: the button is hidden
    // while its action still counts as visible. Hence the check on the button and not just on the
    // action.
    EXPECT_TRUE(button->isVisible());
    const QRect place = button->geometry();
    EXPECT_LE(place.right(), view->toolbar()->width());
    for (const auto& other : buttons) EXPECT_FALSE(place.intersects(other));
    buttons.push_back(place);
  }

  const QImage picture = view->grab().toImage();
  // grab() works in device pixels. At a pixel ratio of 2, a window of 1380 x 880 gives a picture
  // of 2760 x 1760.
  EXPECT_EQ(picture.size(), view->size() * picture.devicePixelRatio());
  const char* folder = std::getenv("VB_ARTEFACTS_DIR");
  // Without the variable the picture goes into the test's own folder, so the test also runs
  // outside the script. The local variable hides the fixture's folder, which is why that one needs
  // this->.
  const std::filesystem::path target =
      folder ? std::filesystem::path(folder) / "studio-window.png" : this->folder.path() / "studio-window.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
  EXPECT_GT(std::filesystem::file_size(target), 0u);
}

// The render queue window at its first size with two servers and three jobs (waiting, running,
// completed): summary, server lines and cards unclipped; also the run's picture (render-queue.png).
TEST_F(StudioViewTest, ScreenshotRenderQueue) {
  const std::string chapterID = "c9d8e7f6-0000-4000-8000-00000000000a";
  NativeRenderConfiguration configuration;
  for (const char* name : {"Box A", "Box B"}) {
    NativeRenderServer server;
    // Box A gets the id a and Box B the id b. The running and the completed job name these ids as
    // their serverID further down.
    server.id = name == std::string("Box A") ? "a" : "b";
    server.name = name;
    server.address = "127.0.0.1:9";
    server.maxJobs = 2;
    configuration.servers.push_back(server);
  }
  // The servers, the finished job's file and the three jobs are all stored before the engine
  // starts, so the queue window finds them at its first reading.
  studio->renderServers.persist(configuration);
  std::filesystem::create_directories(mediaRoot() / chapterID / "media");
  test::writeFile(mediaRoot() / chapterID / "media" / "done.mp4", "video");
  {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    save(writer, chapter(chapterID, "The Lighthouse", "Chapter 1"), 0);
    // Builds one stored render job. createdAt goes down as the take number goes up, so the waiting
    // job for take 1 is the newest, and the completed one for take 3 is two seconds older.
    auto job = [&](const std::string& id, const std::string& status, int take, const char* title) {
      return Document{{"_id", id},        {"kind", "render"},   {"chapter", chapterID},
                      {"take", "t" + id}, {"status", status},   {"createdAt", 1800000000.0 - take},
                      {"plan",
                       {{"number", take},
                        {"title", title},
                        {"workflow", "i2v"},
                        {"duration", 4.5},
                        {"prompt", "The keeper climbs the stairs to the lamp."},
                        {"aspect", "16:9"},
                        {"megapixels", 0.98}}}};
    };
    Document running = job("r", "running", 2, "The keeper climbs");
    // Only the jobs that have been given to a server carry a serverID; the waiting one is stored
    // without it. The completed job also names the file written into the media folder above.
    running["serverID"] = "a";
    running["promptId"] = "p-17";
    running["checkedAt"] = 1800000000.0;
    running["message"] = "Rendering on the bridge; the first frames are in.";
    Document done = job("d", "completed", 3, "The lamp is lit");
    done["serverID"] = "b";
    done["file"] = "done.mp4";
    writer.command({{"insert", "native_render_jobs"},
                    {"documents", Document::array({job("w", "waiting", 1, "Fog over the rocks"), running, done})}});
    writer.close();
  }
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
  studio->setSelectedChapterID(chapterID);

  // The queue is made directly over the studio, without the main window around it, so the test
  // sets its size itself and the picture shows the queue alone.
  RenderQueueView queue(*studio);
  queue.resize(1000, 820);
  queue.show();
  // The status and the cards must both be there: the status fills the summary and the server
  // lines, and there is one card for each of the three jobs.
  ASSERT_TRUE(eventually([&] { return queue.status() && queue.cards().size() == 3; }));
  test::processPendingEvents();
  EXPECT_EQ(queue.findChildren<QWidget*>("serverLine").size(), 2);
  EXPECT_TRUE(queue.findChild<QLabel*>("summaryTitle")->isVisible());

  auto* scroll = queue.findChild<QScrollArea*>("statusScroll");
  ASSERT_TRUE(scroll);
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "nothing runs off to the right";
  for (auto* card : queue.cards()) {
    SCOPED_TRACE(card->job().id);
    // The card's right edge, translated into the scrolled content, must not pass the visible
    // width. A card that did would be cut off or need sideways scrolling.
    EXPECT_LE(card->mapTo(scroll->widget(), QPoint(card->width(), 0)).x(), scroll->viewport()->width());
    for (auto* label : card->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty()) continue;
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_TRUE(card->rect().contains(QRect(label->mapTo(card, QPoint(0, 0)), label->size())));
      // Wrapped text can have enough width and still lose its last lines, so its height is
      // measured against what the text needs at that width. A one-line label is cut at the side
      // instead, so there the width counts. The same pair of checks returns in later screenshot
      // tests.
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      } else {
        EXPECT_GE(label->width(), label->sizeHint().width());
      }
    }
    for (auto* button : card->findChildren<QPushButton*>()) {
      if (!button->isVisible()) continue;
      SCOPED_TRACE(button->text().toStdString());
      EXPECT_GE(button->width(), button->sizeHint().width());
      EXPECT_TRUE(card->rect().contains(QRect(button->mapTo(card, QPoint(0, 0)), button->size())));
    }
  }
  for (auto* label : queue.findChild<QWidget*>("summaryBox")->findChildren<QLabel*>()) {
    // Only the wrapped labels are checked here; the summary's one-line labels are passed over.
    if (!label->isVisible() || !label->wordWrap()) continue;
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  }

  const QImage picture = queue.grab().toImage();
  const char* folderName = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folderName ? std::filesystem::path(folderName) / "render-queue.png" : this->folder.path() / "render-queue.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
}

TEST_F(StudioViewTest, ScreenshotCostPrompt) {
  // A card the run acts on, registered as paid steps' cards register.
  auto* card = new QLabel("Take 12", view.get());
  card->setObjectName("takeCard");
  card->setStyleSheet("background: #dde6f3; border-radius: 6px; padding: 8px;");
  // A fixed place and size, so that the anchor found below can be compared with the card's exact
  // rectangle on the screen.
  card->setGeometry(420, 180, 180, 110);
  card->show();
  registerCostAnchor(card, "take:t12");
  test::processPendingEvents();

  NativeCostEstimate estimate(
      "Render 2 takes",
      {{NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI", "\u22483,550 tokens \u00b7 gpt-6.1-sol", 0.0126, 0.027},
       {NativeCostStep::video, NativeDataLocation::cloud, "fal", "10 s of film \u00b7 kling-3", 0.9, 1.4},
       {NativeCostStep::voices, NativeDataLocation::local, "Your GPU server", "2 takes", 0, 0}},
      120.0, std::string("c1"), std::nullopt);
  // The voices line is a local step with zero for both amounts, so only the two cloud lines are
  // left waiting for approval. The estimate itself still lists all three.
  const std::vector<NativeCostLine> unapproved{estimate.lines[0], estimate.lines[1]};
  const QRect anchor = CostAnchors::anchor({"take:t12"});
  EXPECT_EQ(anchor, QRect(card->mapToGlobal(QPoint(0, 0)), card->size()));
  std::optional<CostPrompt::Answer> answer;
  // The coroutine runs until ask() has to wait and ends only when a button is pressed. By then the
  // lambda itself is long gone, so it captures nothing: kind and at are copied into the coroutine,
  // while costs and answer are references to objects that outlive the wait.
  [](CostModel& costs, CostPrompt::Kind kind, QRect at, std::optional<CostPrompt::Answer>& into) -> QCoro::Task<> {
    into = co_await costs.ask(std::move(kind), at);
  }(studio->costs,
    CostPrompt::Run{estimate, unapproved, std::string("Moby"),
                    std::string("This book has spent $3.00 of its $10.00 cap; each run is capped at $2.00.")},
    anchor, answer);
  // The panel is a window of its own and not a child of the view, so it is looked for by name
  // among the application's top-level windows.
  QWidget* panel = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "costPromptPanel" && widget->isVisible()) panel = widget;
    }
    return panel != nullptr;
  }));
  test::processPendingEvents();

  // Beside the card, top edges level, and every text at its full size inside the panel.
  std::vector<CostScreen> screens;
  int primary = 0;
  for (auto* screen : QGuiApplication::screens()) {
    // Read before the push_back, so the current size is the index this screen is about to get in
    // the list.
    if (screen == QGuiApplication::primaryScreen()) primary = static_cast<int>(screens.size());
    screens.push_back({screen->geometry(), screen->availableGeometry()});
  }
  // The window frame is known only once the panel is on screen, so its width may differ by a few pixels.
  const auto expected = costPanelPlacement(anchor, panel->frameGeometry().size(), screens, primary);
  ASSERT_TRUE(expected);
  EXPECT_LE((panel->pos() - *expected).manhattanLength(), 4);
  // The allowance of four pixels above is meant for the panel's sideways place. Its top edge has
  // to be level with the card's to the pixel.
  EXPECT_EQ(panel->y(), anchor.y());
  for (auto* label : panel->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    const QRect inPanel(label->mapTo(panel, QPoint(0, 0)), label->size());
    EXPECT_TRUE(panel->rect().contains(inPanel));
    // A label that doesn't wrap has no height for a given width, so its size hint says what it
    // needs.
    const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
    EXPECT_GE(label->height(), needed);
    if (!label->wordWrap()) {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  for (auto* button : panel->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_TRUE(panel->rect().contains(QRect(button->mapTo(panel, QPoint(0, 0)), button->size())));
  }

  // The panel is not part of the view's own picture, so the two are drawn into one image.
  // Subtracting the view's position turns the panel's place on the screen into a place inside the
  // picture; what reaches past the view's edges is left out.
  QImage picture(view->size(), QImage::Format_ARGB32);
  picture.fill(Qt::white);
  {
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, view->grab());
    painter.drawPixmap(panel->pos() - view->pos(), panel->grab());
  }
  const char* folder = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folder ? std::filesystem::path(folder) / "cost-prompt.png" : this->folder.path() / "cost-prompt.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));

  QTest::mouseClick(panel->findChild<QPushButton*>("c_18f792bc6d6f0fb6"), Qt::LeftButton);
  // The cancel click lets the waiting coroutine go on, and that is what fills answer. It has to be
  // awaited here, before answer goes out of scope.
  ASSERT_TRUE(eventually([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, CostPrompt::Answer::of(CostPrompt::Answer::Type::cancel));
  // The anchors are reached through static functions and belong to no single studio, so they are
  // cleared for the tests that follow.
  CostAnchors::clear();
}

// Six take cards as a chapter shows them, side by side at the grid's card width; also the test
// run's picture of them (take-cards.png).
TEST_F(StudioViewTest, ScreenshotNewChapterForm) {
  const auto rec = folder.path() / "rec.wav";
  // Three seconds of a plain tone, a real recording whose length can be read. The detail line has
  // to start with 0:00:03 because of it.
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=3", rec.string()});
  clickStartEngine();
  studio->library().addChapter();
  NewChapterSheet* sheet = nullptr;
  // The sheet is looked up at each poll because it doesn't exist until addChapter() has led to it.
  ASSERT_TRUE(eventually([&] {
    sheet = view->findChild<NewChapterSheet*>();
    return sheet && sheet->isVisible();
  }));
  QTest::keyClicks(sheet->findChild<QLineEdit*>("c_3ff8f98f9cda604a"), "The Salt Road");
  ASSERT_TRUE(sheet->form().setAudio(rec));
  auto* detail = sheet->findChild<QLabel*>("audioDetail");
  // The length appears some time after setAudio() has returned, so the text is waited for. Only
  // its beginning is compared, as more details follow the dot.
  ASSERT_TRUE(eventually([&] { return detail->text().startsWith("0:00:03 \u00b7 "); }));
  test::processPendingEvents();

  EXPECT_EQ(sheet->size(), QSize(780, 860));
  EXPECT_EQ(sheet->minimumSize(), QSize(720, 640));
  // Header, form, divider and footer stacked top to bottom inside the sheet, none over another.
  int bottom = 0;
  // bottom moves down with each part. A part may start where the one before it ends, but not above
  // that.
  for (const char* part : {"newChapterHeader", "newChapterScroll", "footerDivider", "newChapterFooter"}) {
    SCOPED_TRACE(part);
    auto* widget = sheet->findChild<QWidget*>(part);
    ASSERT_TRUE(widget && widget->isVisible());
    EXPECT_GE(widget->geometry().top(), bottom);
    EXPECT_LE(widget->geometry().right(), sheet->width());
    bottom = widget->geometry().bottom();
  }
  EXPECT_LE(bottom, sheet->height());
  // The eight section slots, in order, each below the last.
  auto* scroll = sheet->findChild<QScrollArea*>("newChapterScroll");
  // Starts at -1, so that a first section at the very top, y = 0, still passes the strict
  // comparison.
  int sectionBottom = -1;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "section" + std::to_string(i);
    SCOPED_TRACE(name);
    auto* slot = scroll->widget()->findChild<QWidget*>(QString::fromStdString(name));
    ASSERT_TRUE(slot && slot->isVisible());
    EXPECT_GT(slot->geometry().top(), sectionBottom);
    // Measured against the viewport and not the sheet, because the scroll bar may take a part of
    // the sheet's width.
    EXPECT_LE(slot->geometry().right(), scroll->viewport()->width());
    sectionBottom = slot->geometry().bottom();
  }
  // Every text shows whole: no label or button narrower or lower than it needs.
  for (auto* label : sheet->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  for (auto* button : sheet->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->minimumSizeHint().width());
  }
  EXPECT_EQ(sheet->findChild<QLabel*>("audioTitle")->text(), "rec.wav");
  EXPECT_EQ(sheet->findChild<QLabel*>("statusLine")->text(),
            "Script text goes to your selected model. Audio transcription and image generation use OpenAI. Files and "
            "edits are saved locally.");
  auto* create = sheet->findChild<QPushButton*>("c_438a3d8750489d69");
  // One typed field and the recording are all this test has filled in, and they are enough to
  // enable the button.
  EXPECT_TRUE(create->isEnabled());
  const QRect status = sheet->findChild<QLabel*>("statusLine")->geometry();
  // The status line shares the footer with the two buttons. Its text is long, so running under
  // them is the way it would go wrong.
  for (const char* id : {"c_3562f3e3b7b7e2b5", "c_438a3d8750489d69"}) {
    EXPECT_FALSE(status.intersects(sheet->findChild<QPushButton*>(id)->geometry())) << id;
  }

  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(sheet->grab().save(QString::fromStdString((out / "new-chapter-form.png").string())));
  // The whole form, also what lies below the fold.
  EXPECT_TRUE(scroll->widget()->grab().save(QString::fromStdString((out / "new-chapter-form-sections.png").string())));
}

TEST_F(StudioViewTest, ScreenshotTakeCards) {
  const auto opening = folder.path() / "opening.png";
  const auto portrait = folder.path() / "portrait.png";
  const auto closing = folder.path() / "closing.png";
  test::writeHalvesPicture(opening.string(), 1920, 1080);
  test::writeHalvesPicture(portrait.string(), 1080, 1920);
  test::writeHalvesPicture(closing.string(), 640, 360);
  // Take n starts at 4n seconds and lasts 4.4, so take 3 runs from 12.0 to 16.4.
  auto take = [](std::int64_t number, const char* title, const char* text) {
    Take made;
    made.id = "take-" + std::to_string(number);
    made.number = number;
    made.title = title;
    made.role = "ISHMAEL";
    made.mode = "DIALOGUE";
    made.start = number * 4.0;
    made.end = number * 4.0 + 4.4;
    made.text = text;
    return made;
  };
  // Each card gets a different mix of flags and pictures, so that wide and tall keyframes, a pair
  // of first and last frames and a card without a picture all appear in one image. The flags are
  // set straight on the inputs; no studio or engine takes part in making the cards.
  std::vector<TakeCardInputs> all(6);
  all[0].take = take(3, "Queequeg at the inn", "The harpooneer comes home late, and the landlord grins.");
  all[0].take.videoAudioMuted = true;
  all[0].take.voiceMuted = true;
  all[0].take.keyframeStale = true;
  all[0].take.newVoice = true;
  all[0].imageURL = opening;
  all[1].take = take(7, "The chapel of whalemen", "Few are the moods of the sea that this chapel does not know.");
  all[1].take.renderLocked = true;
  all[1].imageURL = portrait;
  all[2].take = take(12, "Father Mapple climbs", "He climbs the rope ladder to the pulpit, hand over hand.");
  all[2].stageScene = true;
  all[2].threeD = true;
  all[2].imageURL = opening;
  all[3].take = take(18, "The Pequod sets sail", "Cold was the Christmas day when the ship cast off.");
  all[3].generating = true;
  all[3].staleStageScene = true;
  all[3].imageURL = portrait;
  all[4].take = take(21, "Ahab on the quarter-deck", "He stands on the ivory leg and looks ahead at the sea.");
  all[4].firstLast = true;
  all[4].imageURL = opening;
  all[4].endImageURL = closing;
  all[4].take.videoMusicRemoved = true;
  // The card with the most to fit in: a number of three digits and the longest text of the six. It
  // is also the one without a picture.
  all[5].take = take(123, "The whiteness of the whale", "It was the whiteness of the whale that above all things appalled me.");
  all[5].unavailable = true;

  QWidget window;
  window.setObjectName("takeCards");
  auto* grid = new QGridLayout(&window);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(8);
  std::vector<TakeCard*> cards;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto* card = new TakeCard(all[i], &window);
    card->setFixedWidth(320);
    // i / 3 is the row and i % 3 the column, which gives two rows of three: card 4 goes to row 1,
    // column 1. Aligned to the top, a shorter card keeps its own height instead of being stretched
    // to that of its neighbours.
    grid->addWidget(card, static_cast<int>(i / 3), static_cast<int>(i % 3), Qt::AlignTop);
    cards.push_back(card);
  }
  window.show();
  ASSERT_TRUE(eventually([&] {
    for (auto* card : cards) {
      // A card without an image path has no picture to wait for; counting it would keep this loop
      // waiting in vain. The closing picture of the fifth card has a thumbnail of its own and is
      // asked for separately below.
      if (card->inputs().imageURL && !card->thumbnail()->image()) return false;
    }
    return cards[4]->closingThumbnail()->image().has_value();
  }));
  test::processPendingEvents();
  const QImage picture = window.grab().toImage();

  for (auto* card : cards) {
    SCOPED_TRACE(card->inputs().take.title);
    for (auto* label : card->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty()) continue;
      SCOPED_TRACE(label->text().toStdString());
      const QRect inCard(label->mapTo(card, QPoint(0, 0)), label->size());
      EXPECT_TRUE(card->rect().contains(inCard));
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      } else {
        EXPECT_GE(label->width(), label->sizeHint().width());
        EXPECT_GE(label->height(), label->sizeHint().height());
      }
    }
    for (auto* button : card->findChildren<QToolButton*>()) {
      if (!button->isVisible()) continue;
      SCOPED_TRACE(button->objectName().toStdString());
      EXPECT_GE(button->width(), button->sizeHint().width());
      EXPECT_TRUE(card->rect().contains(QRect(button->mapTo(card, QPoint(0, 0)), button->size())));
    }
    // The picture is drawn where the thumbnail stands: red at its left or top, blue opposite.
    if (card->inputs().imageURL) {
      TakeThumbnail* thumbnail = card->thumbnail();
      // The thumbnail's place is in the window's coordinates and the picture is in device pixels,
      // so position and size are both multiplied by the ratio.
      const QRect place(thumbnail->mapTo(&window, QPoint(0, 0)) * picture.devicePixelRatio(),
                        thumbnail->size() * picture.devicePixelRatio());
      const QColor middle = picture.pixelColor(place.center());
      // The red and the blue half meet in the middle, so either colour may be found at the centre.
      EXPECT_TRUE(middle.red() > 180 || middle.blue() > 180) << middle.name().toStdString();
    }
  }
  // The sixth card is the one without an image path, so its thumbnail shows this text where the
  // others show a picture.
  EXPECT_EQ(cards[5]->thumbnail()->status(), "No keyframe yet.");

  const char* folderName = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folderName ? std::filesystem::path(folderName) / "take-cards.png" : this->folder.path() / "take-cards.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
}

// The take grid of a 30-take chapter whose first two takes have not loaded yet: three columns of
// cards with their keyframes, one of them rendering, the selected take's accent ring, the two
// placeholders of the first row and the status row, nothing overlapping; also the test run's
// picture of it (take-grid.png).
TEST_F(StudioViewTest, ScreenshotTakeGrid) {
  // The view belongs to the studio that makeStudio() is about to replace, so it goes first. It is
  // not made again here, since the grid below stands as a window of its own.
  view.reset();
  const auto opening = folder.path() / "opening.png";
  test::writeHalvesPicture(opening.string(), 1920, 1080);
  // Set before makeStudio(), so that the new studio reads its takes through it instead of from a
  // library. It leaves the first two positions out: asked for 96 takes from 0, it answers with
  // offset 2 and positions 2 to 29 of 30, so positions 0 and 1 have to be shown as placeholders.
  takeWindowLoader = [opening](std::string, std::int64_t offset, std::int64_t limit) -> QCoro::Task<NativeTakeWindow> {
    NativeTakeWindow window;
    window.total = 30;
    window.offset = std::max<std::int64_t>(offset, 2);
    for (std::int64_t p = window.offset; p < std::min<std::int64_t>(offset + limit, 30); ++p) {
      Take take;
      // p counts from 0 and the shown number from 1: position 3 holds take-3, which shows as
      // number 4. The checks below use positions.
      take.id = "take-" + std::to_string(p);
      take.number = p + 1;
      take.title = "The Pequod, take " + std::to_string(p + 1);
      take.role = "ISHMAEL";
      take.mode = "NARRATION";
      take.start = static_cast<double>(p) * 4.0;
      take.end = take.start + 4.2;
      take.text = "Call me Ishmael. Some years ago, never mind how long precisely, I went to sea.";
      window.keyframes[take.id] = opening;
      window.items.push_back(take);
    }
    co_return window;
  };
  makeStudio();
  studio->setSelectedChapterID(std::string("chapter-1"));
  // Runs the load to its end before the grid exists, so the grid starts with takes to show. The
  // selection was made without an engine, which is enough because the loader above answers in its
  // place.
  ASSERT_TRUE(test::tasks::finish(studio->takeWindow().loadTakeWindow(0, 96, false)).value);

  NativeTakeRenderState rendering;
  rendering.phase = NativeTakeRenderState::Phase::rendering;
  rendering.jobIDs = {"job-1"};
  // Fourteen minutes ahead of the real clock, since the estimate is a point in time in seconds and
  // not a duration.
  rendering.estimatedCompletion = static_cast<double>(QDateTime::currentSecsSinceEpoch()) + 14 * 60;
  std::vector<TakeCard*> cards;
  VirtualTakeGrid grid(*studio, std::nullopt,
                       [&](const Take& take, std::optional<std::filesystem::path> image, QWidget* parent) -> QWidget* {
                         TakeCardInputs inputs;
                         inputs.take = take;
                         inputs.imageURL = std::move(image);
                         // Only take-4 is shown as rendering. Its state goes into the card's
                         // inputs, and the badge is put into the card's render slot by hand, as
                         // this factory stands in for the one that would normally do it.
                         if (take.id == "take-4") inputs.renderState = rendering;
                         auto* card = new TakeCard(std::move(inputs), parent);
                         if (take.id == "take-4") {
                           auto* badge = new TakeRenderBadge(rendering, [] {}, timers, nullptr, card->renderSlot());
                           card->renderSlot()->layout()->addWidget(badge);
                           card->renderSlot()->layout()->setAlignment(badge, Qt::AlignLeft);
                         }
                         cards.push_back(card);
                         return card;
                       });
  grid.setObjectName("takeGridShot");
  grid.resize(1100, 1000);
  grid.show();
  ASSERT_TRUE(eventually([&] { return !studio->loading() && grid.cell(2) && grid.cell(5); }));
  studio->setSelectedTakeID(std::string("take-3"));
  ASSERT_TRUE(eventually([&] {
    for (TakeGridCell* cell : grid.cells()) {
      auto* card = qobject_cast<TakeCard*>(cell->card());
      // Only cards in view have to show their picture; those scrolled out of sight are passed
      // over.
      if (cell->geometry().intersects(grid.viewport()->rect()) && !card->thumbnail()->image()) return false;
    }
    return true;
  }));
  test::processPendingEvents();

  EXPECT_GE(grid.window().columns, 3);
  // The placeholder's text counts takes from 1, so position 0 reads "take 1".
  EXPECT_EQ(grid.placeholderText(0), QString("Loading take 1\u2026"));
  EXPECT_EQ(grid.placeholderText(1), QString("Loading take 2\u2026"));
  // take-3 was selected above and sits at position 3, so its ring is 2 wide while its neighbour at
  // position 2 has the ordinary 1.
  EXPECT_EQ(grid.cell(3)->ringWidth(), 2);
  EXPECT_EQ(grid.cell(2)->ringWidth(), 1);
  auto* badge = grid.cell(4)->findChild<TakeRenderBadge*>();
  ASSERT_TRUE(badge);
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->labelText()->text(), "Rendering");
  auto* status = grid.findChild<QWidget*>("takeGridStatus");
  ASSERT_TRUE(status && status->isVisible());
  EXPECT_EQ(grid.countText()->text(), "30 takes");
  const QRect viewport(grid.viewport()->mapTo(&grid, QPoint(0, 0)), grid.viewport()->size());
  EXPECT_LE(viewport.bottom(), status->geometry().top()) << "the status row stands under the cards";
  // Cells and placeholders apart from each other; every card inside its cell, its badge inside it.
  std::vector<QRect> places;
  // Goes over positions and not over cells, so that the rectangles of the placeholders are
  // compared as well. upper is one past the last position.
  for (std::int64_t p = grid.window().range.lower; p < grid.window().range.upper; ++p) {
    places.push_back(grid.cellRect(p));
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    // j starts behind i, so each pair is compared once and no rectangle with itself.
    for (std::size_t j = i + 1; j < places.size(); ++j) EXPECT_FALSE(places[i].intersects(places[j])) << i << " " << j;
  }
  for (TakeGridCell* cell : grid.cells()) {
    EXPECT_TRUE(cell->rect().contains(QRect(cell->card()->mapTo(cell, QPoint(0, 0)), cell->card()->size())))
        << cell->take().id;
  }
  EXPECT_TRUE(grid.cell(4)->card()->rect().contains(
      QRect(badge->mapTo(grid.cell(4)->card(), QPoint(0, 0)), badge->size())));

  const QImage picture = grid.grab().toImage();
  const char* folderName = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folderName ? std::filesystem::path(folderName) / "take-grid.png" : this->folder.path() / "take-grid.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
}

// The timeline window over a 60-take chapter of three scenes (its first page of 50 shows), with one
// queued take and one take framed by first and last frames: the track's ruler, scene lane, clips,
// playhead and footer all show, unclipped; also the test run's picture of it (timeline-track.png).
TEST_F(StudioViewTest, ScreenshotTimelineTrack) {
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(settleShortCalls());
  auto engine = studio->session().engine();
  auto chapter = test::chapterDocument(test::chapterA, 60);
  for (int i = 0; i < 60; ++i) {
    chapter["shots"][i]["title"] = i % 3 == 0 ? "Queequeg at the inn" : (i % 3 == 1 ? "The chapel" : "Setting sail");
  }
  // Saved through the studio's own engine while it runs, unlike the tests that write the library
  // beforehand. The studio doesn't learn of it by itself here, so the refresh below makes it read
  // the chapter list again.
  save(*engine, chapter, 0);
  engine->command({{"insert", "native_render_jobs"},
                   {"documents", nlohmann::json::array({{{"_id", "job-1"},
                                                         {"kind", "render"},
                                                         {"chapter", test::chapterA},
                                                         {"take", "take-1"},
                                                         {"status", "waiting"},
                                                         {"target", "server:A"},
                                                         {"createdAt", 1.0}}})}});
  ASSERT_TRUE(test::tasks::finish(studio->session().refresh()).value);
  studio->setSelectedChapterID(test::chapterA);
  const auto opening = folder.path() / "opening.png";
  const auto closing = folder.path() / "closing.png";
  test::writeHalvesPicture(opening.string(), 640, 360);
  test::writeHalvesPicture(closing.string(), 320, 180);

  TimelineEnvironment environment;
  // The player, the timers and the media lengths come from the test, so the window needs neither
  // real playback nor the real clock. The environment is moved into the model, which makes it the
  // player's owner.
  environment.player = std::make_unique<test::FakeTimelinePlayer>();
  environment.timers = timers;
  environment.pool = studio->pools().shortCalls;
  // Three scenes of 20 takes; take 3 is framed by first and last frames.
  environment.pageRead = [opening, closing](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                            std::optional<std::int64_t> number) {
    // Reads the real page and then adds the framing and the pictures to its items. With i / 20,
    // items 0 to 19 fall into scene 1 and 20 to 39 into scene 2; on a page of 50, items 40 to 49
    // make up scene 3, so the index into labels stays below 3.
    auto page = timelinePage(engine, chapterID, offset, number);
    const char* const labels[] = {"1 \u00b7 The inn", "2 \u00b7 The chapel", "3 \u00b7 The harbour"};
    for (std::size_t i = 0; i < page.items.size(); ++i) {
      const int scene = static_cast<int>(i) / 20;
      NativeTakeFraming framing;
      framing.sceneID = "scene-" + std::to_string(scene + 1);
      framing.sceneNumber = scene + 1;
      framing.sceneLabel = labels[scene];
      if (i == 2) framing.mode = NativeFrameMode::firstLast;
      page.items[i].framing = framing;
      page.items[i].keyframe = opening;
      if (i == 2) page.items[i].endKeyframe = closing;
    }
    return page;
  };
  environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 2.5; };
  auto model = std::make_shared<NativeTimelineModel>(engine, test::chapterA, "Dune \u00b7 Chapter 1", std::move(environment));
  {
    // The view lives in a block of its own, so that it is gone before the test waits for the pool
    // at the end. The model is closed inside the block too, while the view still exists.
    NativeTimelineView timeline(model, *studio, 1, view.get());
    timeline.resize(1380, 880);
    timeline.show();
    auto* track = timeline.findChild<TimelineTrack*>();
    ASSERT_TRUE(track);
    TimelineStrip* strip = track->stripView()->strip();
    // Each condition stands for something the picture must show: the first page with 50 of the 60
    // takes, the badge of the queued job, and the thumbnails of the clips.
    ASSERT_TRUE(eventually([&] {
      return !model->loading() && model->items().size() == 50 && !model->renderStates().empty() &&
             strip->thumbnailsReady();
    }));
    test::processPendingEvents();
    const QImage picture = timeline.grab().toImage();

    // Every piece of the track shows in full inside the window.
    const QRect window = timeline.rect();
    for (QWidget* piece : std::vector<QWidget*>{track->navigation(), track->scrubber(), track->stripView(),
                                                 track->footer()}) {
      SCOPED_TRACE(piece->metaObject()->className());
      EXPECT_TRUE(piece->isVisible());
      EXPECT_TRUE(window.contains(QRect(piece->mapTo(&timeline, QPoint(0, 0)), piece->size())));
    }
    // The footer has to get the width it asks for; being inside the window, as checked above,
    // doesn't rule out that it was squeezed.
    EXPECT_GE(track->footer()->width(), track->footer()->sizeHint().width());
    for (auto* button : track->navigation()->findChildren<QPushButton*>()) {
      SCOPED_TRACE(button->text().toStdString());
      EXPECT_GE(button->width(), button->sizeHint().width());
    }
    // The pieces stack without overlapping.
    const auto place = [&](QWidget* w) { return QRect(w->mapTo(&timeline, QPoint(0, 0)), w->size()); };
    // The pieces have different parents, so place() first brings them into the window's
    // coordinates. Only there can their edges be compared.
    EXPECT_LE(place(track->navigation()).bottom(), place(track->scrubber()).top());
    EXPECT_LE(place(track->scrubber()).bottom(), place(track->stripView()).top());
    EXPECT_LE(place(track->stripView()).bottom(), place(track->footer()).top());
    EXPECT_EQ(track->stripView()->height(), TimelineStripView::bandHeight);
    EXPECT_EQ(strip->sceneCells().size(), 3u);
    EXPECT_EQ(strip->clips().size(), 50u);
    // The ids of this chapter count from 0, so the job for take-1 belongs to clip 1. The framing
    // by first and last frames was given to item 2, whose clip carries a closing badge for it.
    EXPECT_TRUE(strip->clips()[1].renderBadge.has_value());
    EXPECT_TRUE(strip->clips()[2].closingBadge.has_value());
    EXPECT_EQ(strip->rulerLabels().front(), "00:00.0");
    // The last label is 125 seconds from the start, which for the 50 takes of this page comes to
    // 2.5 seconds each on average.
    EXPECT_EQ(strip->rulerLabels().back(), "02:05.0");
    // The playhead is drawn in the accent colour at the start of the strip.
    const QPoint head = strip->mapTo(&timeline, QPoint(0, 2)) * picture.devicePixelRatio();
    // Compared as a whole colour with the palette's highlight, so the playhead follows the
    // desktop's accent instead of a fixed value.
    EXPECT_EQ(picture.pixelColor(head).rgb(), QApplication::palette().color(QPalette::Highlight).rgb());

    const char* folderName = std::getenv("VB_ARTEFACTS_DIR");
    const std::filesystem::path target =
        folderName ? std::filesystem::path(folderName) / "timeline-track.png" : this->folder.path() / "timeline-track.png";
    std::filesystem::create_directories(target.parent_path());
    EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
    model->close();
  }
  // Reads the model started may still be in the pool. They are waited for, and their answers
  // delivered, before the fixture takes the studio down.
  studio->pools().shortCalls->waitForDone();
  test::processPendingEvents();
}

// The book page as a book with a few chapters shows it in the window; also the test run's
// picture of it (book-page.png).
// The script progress sheet of a run cutting its audio, with its counter, bar and focus; also the
// test run's picture of it (script-progress-sheet.png).
TEST_F(StudioViewTest, ScreenshotScriptProgressSheet) {
  const std::string id = "b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e";
  std::filesystem::create_directories(mediaRoot() / id / "media");
  // The recording is copied under the name that the chapter's audio entry gives, voice.wav, so the
  // run finds it in the chapter's media folder.
  std::filesystem::copy_file(test::spokenRecording(), mediaRoot() / id / "media" / "voice.wav");
  writeChapters({{{"_id", id},
                  {"title", "The Lighthouse"},
                  {"chapter", "Chapter 3"},
                  {"text", "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the boat."},
                  {"audio", {{"file", "voice.wav"}}},
                  {"duration", 8.0}}});
  // The run waits at its cost question, so nothing is sent while the picture is taken.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
  studio->scripts().generateScript(id);
  // Gives null while no prompt is up. The cast is needed because both returns of the lambda must
  // have the same type, and a bare nullptr is not a QWidget pointer.
  const auto prompt = [] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "costPromptPanel" && widget->isVisible()) return widget;
    }
    return static_cast<QWidget*>(nullptr);
  };
  ASSERT_TRUE(eventually([&] { return prompt() != nullptr; })) << studio->error().value_or("");
  // The run itself stands still at its question, so the progress is reported by hand in its place:
  // take 12 of 48 in the clips stage. The third row below has to turn this into its counter, its
  // bar and its focus.
  studio->scripts().scriptProgress(
      id, {"clips", "Cutting the recording into takes…", "Take 12 · “John said, go home.”", 12, 48});
  QDialog* sheet = nullptr;
  // The order of the conditions matters: at(id) throws for a chapter without a job, and it is
  // reached only once the sheet is up.
  ASSERT_TRUE(eventually([&] {
    sheet = view->sheets().sheet(SheetBinding::scriptModal);
    return sheet && sheet->isVisible() && studio->scripts().scriptJobs().at(id).stage == "clips";
  }));
  test::processPendingEvents();

  EXPECT_EQ(sheet->width(), 600);
  EXPECT_EQ(sheet->findChild<QLabel*>("sheetHeading")->text(), "THE LIGHTHOUSE · CHAPTER 3");
  std::vector<QWidget*> rows;
  std::set<std::string> kinds;
  for (auto* row : sheet->findChildren<QWidget*>("stepRow")) {
    if (row->isHidden()) continue;
    rows.push_back(row);
    kinds.insert(row->property("state").toString().toStdString());
  }
  EXPECT_EQ(rows.size(), 7u);
  // kinds is a set, so this checks that these three states occur and no other, whatever the number
  // of rows in each.
  EXPECT_EQ(kinds, (std::set<std::string>{"done", "running", "waiting"}));
  EXPECT_EQ(rows[2]->findChild<QLabel*>("stepCounter")->text(), "12 of 48");
  EXPECT_TRUE(rows[2]->findChild<QWidget*>("focusChip")->isVisible());
  EXPECT_TRUE(rows[2]->findChild<QWidget*>("stepBar")->isVisible());
  EXPECT_TRUE(sheet->findChild<QPushButton*>("c_f48fe28255f6bcf6")->isVisible());
  EXPECT_TRUE(sheet->findChild<QPushButton*>("c_ca00071e158a980")->isVisible());

  // Nothing is clipped: every text at its full size inside the sheet, every button at its own width.
  for (auto* label : sheet->findChildren<QLabel*>()) {
    // A label that holds a picture has no text but must not be cut either, so a label is passed
    // over only if it has neither.
    if (!label->isVisible() || (label->text().isEmpty() && label->pixmap().isNull())) continue;
    SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
    const QRect inSheet(label->mapTo(sheet, QPoint(0, 0)), label->size());
    EXPECT_TRUE(sheet->rect().contains(inSheet));
    const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
    EXPECT_GE(label->height(), needed);
    if (!label->wordWrap()) {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  for (auto* button : sheet->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_TRUE(sheet->rect().contains(QRect(button->mapTo(sheet, QPoint(0, 0)), button->size())));
  }

  const QImage picture = sheet->grab().toImage();
  const char* folder = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target = folder ? std::filesystem::path(folder) / "script-progress-sheet.png"
                                              : this->folder.path() / "script-progress-sheet.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));

  // Answers the question that has held the run, so that it can end. Without this the run would
  // still be open when the fixture goes down.
  QTest::mouseClick(prompt()->findChild<QPushButton*>("c_18f792bc6d6f0fb6"), Qt::LeftButton);
  EXPECT_TRUE(eventually([&] { return !studio->scripts().running(); }));
  // The defaults are shared by the tests of this process, so the threshold set for this one is
  // taken away again.
  platform::UserDefaults::standard().remove("costs.confirmAbove");
}

TEST_F(StudioViewTest, ScreenshotBookPage) {
  std::vector<Document> projects;
  // The names test the order on the page: Chapter 10 has to follow Chapter 2, and a chapter
  // without a number comes last. The numbers beside them are the takes each chapter gets.
  const std::vector<std::pair<const char*, int>> stored{{"Chapter 1", 4}, {"Chapter 2", 12}, {"Chapter 10", 0},
                                                        {"The Lamp Room", 7}};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Chapter 10, at index 2, has no takes and keeps its job with the ready message. The others
    // lose their job below; a chapter with takes and no job then reads as complete, as the first
    // row's "4 takes" shows.
    Document project = chapter("a" + std::to_string(i), "The Lighthouse", stored[i].first, i == 2 ? readyStatus : "");
    for (int take = 0; take < stored[i].second; ++take) project["shots"].push_back(test::takeObject(take));
    if (i != 2) project.erase("job");
    projects.push_back(project);
  }
  writeChapters(projects);
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 4; }));
  clickRow(view->sidebar()->list()->topLevelItem(0));
  BookPage* page = nullptr;
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    page = view->findChild<BookPage*>();
    return page && page->isVisible();
  }));
  test::processPendingEvents();

  // The header's texts whole, its buttons side by side at their full width, right of the texts.
  for (const char* name : {"bookKicker", "bookTitle", "bookChapterCount"}) {
    auto* label = page->findChild<QLabel*>(name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(label->isVisible());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  // Starts at the end of the count's text and not at the label's right edge, because a label in a
  // layout may be much wider than what it says.
  int left = page->findChild<QLabel*>("bookChapterCount")->mapTo(page, QPoint(0, 0)).x() +
             page->findChild<QLabel*>("bookChapterCount")->sizeHint().width();
  for (const char* id : {"c_d482dfe314111146", "c_685d889a369967e", "c_8460b0b093605adb"}) {
    auto* button = page->findChild<QPushButton*>(id);
    SCOPED_TRACE(id);
    const QRect place(button->mapTo(page, QPoint(0, 0)), button->size());
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_GT(place.left(), left);
    EXPECT_LE(place.right(), page->width());
    // From here on the next button has to start to the right of this one, which checks their order
    // as well as the gap between them.
    left = place.right();
  }
  // Every chapter in view, in library order, with its buttons inside its row and apart.
  const auto rows = page->list()->rows();
  ASSERT_EQ(rows.size(), 4u);
  QStringList names;
  int bottom = page->findChild<QWidget*>("bookDivider")->mapTo(page, QPoint(0, 0)).y();
  for (auto* row : rows) {
    names << row->findChild<QLabel*>("chapterName")->text();
    const QRect place(row->mapTo(page, QPoint(0, 0)), row->size());
    EXPECT_GT(place.top(), bottom);
    bottom = place.bottom();
    // Starts at the left edge of the chapter's name, so the first button only has to begin to the
    // right of that. From the second button on, it is the right edge of the button before.
    int right = row->findChild<QLabel*>("chapterName")->geometry().left();
    for (const char* id : {"c_1dbe4f910c4b328c", "c_c22f29a3f5346e13", "c_f49743122a8b25bb", "c_cd214dc1924192e4"}) {
      auto* button = row->findChild<QAbstractButton*>(id);
      SCOPED_TRACE(id);
      EXPECT_TRUE(row->rect().contains(button->geometry()));
      EXPECT_GT(button->geometry().left(), right);
      right = button->geometry().right();
    }
    auto* detail = row->findChild<QLabel*>("chapterDetail");
    EXPECT_GE(detail->width(), detail->sizeHint().width());
  }
  // The library's order as read from the rows themselves, from top to bottom, since the loop above
  // has already shown that each row lies below the last.
  EXPECT_EQ(names, (QStringList{"Chapter 1", "Chapter 2", "Chapter 10", "The Lamp Room"}));
  EXPECT_EQ(rows[0]->findChild<QLabel*>("chapterDetail")->text(), "4 takes \u00b7 complete");

  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(view->grab().save(QString::fromStdString((out / "book-page.png").string())));
}

// The new-book sheet with a refusal under its field; also the test run's picture of it
// (new-book-sheet.png).
TEST_F(StudioViewTest, ScreenshotNewBookSheet) {
  clickStartEngine();
  studio->setPresentingNewBook(true);
  NewBookSheet* sheet = nullptr;
  ASSERT_TRUE(eventually([&] {
    sheet = view->findChild<NewBookSheet*>();
    return sheet && sheet->isVisible();
  }));
  auto* field = sheet->findChild<QLineEdit*>("c_7ee5ce25e8593792");
  // A name of 201 letters is refused when Return is pressed, and the refusal is what brings up the
  // error line this picture is about. The sheet therefore stays open.
  QTest::keyClicks(field, QString(201, 'w'));
  QTest::keyClick(field, Qt::Key_Return);
  auto* error = sheet->findChild<QLabel*>("newBookError");
  ASSERT_TRUE(eventually([&] { return error->isVisible(); }));
  test::processPendingEvents();
  EXPECT_EQ(sheet->width(), 480);
  int bottom = 0;
  for (const char* name : {"newBookHeading", "c_7ee5ce25e8593792", "newBookNote", "newBookError"}) {
    auto* part = sheet->findChild<QWidget*>(name);
    SCOPED_TRACE(name);
    EXPECT_GE(part->geometry().top(), bottom);
    // The sheet is 480 wide, so no part may reach beyond 456. The heading, the field, the note and
    // the error are held to this; the buttons below are not.
    EXPECT_LE(part->geometry().right(), sheet->width() - 24);
    bottom = part->geometry().bottom();
    if (auto* label = qobject_cast<QLabel*>(part)) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
  }
  for (const char* id : {"c_28885627d6284b1d", "c_9b617bde12089d"}) {
    auto* button = sheet->findChild<QPushButton*>(id);
    // bottom still holds the lower edge of the error line, the last part of the loop above, so the
    // buttons have to make room for it and move below.
    EXPECT_GT(button->geometry().top(), bottom);
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_LE(button->geometry().bottom(), sheet->height());
  }
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(sheet->grab().save(QString::fromStdString((out / "new-book-sheet.png").string())));
}


// The take toolbar over a chapter of 120 takes, with a cast filter, a selection and a take tool's
// outcome: every part of its row is on screen, none over another or cut short.
TEST_F(StudioViewTest, ScreenshotTakeToolbar) {
  Document chapter = test::chapterDocument("t1", 120);
  chapter["title"] = "The Lighthouse";
  chapter["characters"] = Document::array({{{"name", "Ada"}}, {{"name", "Ben"}}});
  chapter["objects"] = Document::array({{{"name", "Lamp"}}});
  // Take numbers count from 1 and the array from 0, so number 7 is shots[6], with the id take-6.
  // That take and take-39, number 40, are the two selected below.
  for (int number : {7, 40, 80}) chapter["shots"][number - 1]["role"] = "Ada";
  writeChapters({chapter});
  clickStartEngine();
  auto* list = view->sidebar()->list();
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  clickRow(list->topLevelItem(0)->child(0));
  ASSERT_TRUE(eventually([&] { return studio->totalTakes() == 120 && !studio->loading(); }));

  auto& takes = studio->takeActions();
  takes.setCastFilter(StudioModel::CastFilter{{"Ada"}, {"Lamp"}, false, false});
  takes.setSelectedTakeIDs({"take-6", "take-39"});
  takes.setTakeToolResult(TakeActions::ToolResult{"Add Sound Effects: 2 of 2 take(s) updated. 2 sound cue(s) written.", false});
  // The filter is applied after a short delay kept by the test's timers. Moving them on by a
  // quarter of a second lets it run without real waiting; its result still arrives later and is
  // polled for.
  timers->advance(0.25);
  // Three takes were given to Ada above, and the filter has to leave exactly those: the counts
  // then read "3 of 120 shown".
  ASSERT_TRUE(eventually([&] { return studio->filteredTakes() && studio->filteredTakes()->size() == 3; }));
  test::processPendingEvents();

  auto* bar = view->findChild<TakeFilterBar*>();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>("takeCounts")->text(), "3 of 120 shown");
  EXPECT_EQ(bar->findChild<QLabel*>("selectedCount")->text(), "2 selected");
  EXPECT_TRUE(bar->findChild<QWidget*>("castFilterChip")->isVisible());
  EXPECT_TRUE(bar->findChild<QWidget*>("takeToolOutcome")->isVisible());

  QWidget* row = bar->findChild<QWidget*>("takeFilterRow");
  std::vector<std::pair<QString, QRect>> placed;
  // Goes over the direct children, so a part made of several widgets counts as one. The cast
  // passes over children that are no widgets, such as the layout.
  for (QObject* child : row->children()) {
    auto* part = qobject_cast<QWidget*>(child);
    if (!part || !part->isVisible()) continue;
    SCOPED_TRACE(part->objectName().toStdString());
    const QRect place = part->geometry();
    EXPECT_TRUE(row->rect().contains(place)) << "inside the row";
    // Some parts have a maximum width below their size hint. For these the maximum is all they can
    // get, so the smaller of the two is asked for.
    EXPECT_GE(place.width(), std::min(part->sizeHint().width(), part->maximumWidth())) << "not squeezed";
    EXPECT_GE(place.height(), part->minimumSizeHint().height());
    // Compared with the parts placed so far, and only then added to them, so each pair is checked
    // once.
    for (const auto& [name, other] : placed) EXPECT_FALSE(place.intersects(other)) << name.toStdString();
    placed.emplace_back(part->objectName(), place);
  }
  // Guards the loop above: with parts missing or hidden it would pass without having looked at
  // much.
  EXPECT_GE(placed.size(), 10u);
  auto* outcome = bar->findChild<QLabel*>("takeToolOutcomeText");
  // Measured with the label's own font, so the outcome has to fit on one line without being
  // shortened.
  EXPECT_GE(outcome->width(), outcome->fontMetrics().horizontalAdvance(outcome->text()));
  const QRect status = bar->findChild<QWidget*>("takeToolStatus")->geometry();
  EXPECT_GE(status.top(), row->geometry().bottom()) << "the status line sits under the row";
  EXPECT_LE(bar->geometry().right(), bar->parentWidget()->width());

  const QImage picture = view->grab().toImage();
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(picture.save(QString::fromStdString((out / "take-toolbar.png").string()), "PNG"));
}

// The File menu after Start Engine with its commands, dividers and shortcuts; also the test
// run's picture of it (file-menu.png).
TEST_F(StudioViewTest, ScreenshotFileMenu) {
  writeChapters({chapter("a1", "The Lighthouse", "Chapter 1")});
  // The callback does nothing, since no command is triggered here; the test looks at the menu's
  // layout and at which commands are enabled.
  MenuCommands commands(*studio, [](const std::string&) {});
  commands.install(*view);
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
  studio->setSelectedChapterID(std::string("a1"));
  test::processPendingEvents();

  auto* file = view->menuBar()->findChild<QMenu*>("fileMenu");
  ASSERT_TRUE(file);
  const QRect title = view->menuBar()->actionGeometry(file->menuAction());
  // Opens the menu below its title, where a click would put it. popup() returns at once, while
  // exec() would hold the test until the menu closed.
  file->popup(view->menuBar()->mapToGlobal(title.bottomLeft()));
  ASSERT_TRUE(eventually([&] { return file->isVisible(); }));
  test::processPendingEvents();
  EXPECT_GE(file->width(), file->sizeHint().width());

  const QFontMetrics metrics(file->font());
  std::vector<QRect> places;
  int dividers = 0;
  for (auto* action : file->actions()) {
    const QRect place = file->actionGeometry(action);
    SCOPED_TRACE(action->isSeparator() ? std::string("divider") : action->text().toStdString());
    if (action->isSeparator()) {
      // The first divider opens the menu and is folded away; the others show.
      if (!place.isEmpty()) ++dividers;
      continue;
    }
    EXPECT_TRUE(file->rect().contains(place));
    const QString shortcut = action->shortcut().toString(QKeySequence::NativeText);
    // The text and, if there is one, the shortcut, with two spaces between them. A row narrower
    // than this would let the two run into each other.
    const int needed = metrics.horizontalAdvance(action->text()) +
                       (shortcut.isEmpty() ? 0 : metrics.horizontalAdvance(shortcut) + metrics.horizontalAdvance("  "));
    EXPECT_GT(place.width(), needed);
    EXPECT_GE(place.height(), metrics.height());
    for (const auto& other : places) EXPECT_FALSE(place.intersects(other));
    places.push_back(place);
  }
  EXPECT_EQ(places.size(), 10u);  // nine commands and Quit
  EXPECT_EQ(dividers, 3);
  // Both are enabled in this state, with the engine connected and a chapter selected.
  EXPECT_TRUE(commands.action(MenuCommands::importChapterID)->isEnabled());
  EXPECT_TRUE(commands.action(MenuCommands::exportVideoID)->isEnabled());

  const QImage picture = file->grab().toImage();
  EXPECT_EQ(picture.size(), file->size() * picture.devicePixelRatio());
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(picture.save(QString::fromStdString((out / "file-menu.png").string())));
  file->hide();
}

// The settings window on "Engine & Storage" after Start Engine: its three sections, the tab row
// with an icon on every tab, and every text whole; also the test run's picture of it
// (settings-engine-storage.png).
TEST_F(StudioViewTest, ScreenshotSettingsEngineStorage) {
  WindowRegistry registry(*studio);
  DesktopSettings::install(registry);
  clickStartEngine();
  // The registry makes the window the first time it is asked for it, which is why install() has to
  // come before open().
  QWidget* window = registry.open("settings");
  ASSERT_TRUE(window);
  auto* settings = window->findChild<DesktopSettings*>();
  ASSERT_TRUE(settings);
  test::processPendingEvents();
  QWidget* page = settings->currentWidget();
  EXPECT_EQ(page->objectName(), "c_af71577121afbfbf");

  std::vector<QGroupBox*> sections;
  // findChildren() also gives hidden boxes, and its order is not that of the screen. The boxes are
  // therefore filtered by visibility and sorted by height on the page before their titles are
  // compared by index.
  for (auto* box : page->findChildren<QGroupBox*>()) {
    if (box->isVisible()) sections.push_back(box);
  }
  ASSERT_EQ(sections.size(), 3u);
  std::sort(sections.begin(), sections.end(), [](QGroupBox* a, QGroupBox* b) { return a->y() < b->y(); });
  EXPECT_EQ(sections[0]->title(), "Local SQLite library");
  EXPECT_EQ(sections[1]->title(), "Native engine");
  EXPECT_EQ(sections[2]->title(), "Media library");
  // The engine's section is disabled while the engine runs, which is why this test starts the
  // engine before it opens the window.
  EXPECT_FALSE(sections[1]->isEnabled());
  for (std::size_t i = 1; i < sections.size(); ++i) EXPECT_GE(sections[i]->y(), sections[i - 1]->geometry().bottom());

  auto* tabs = settings->tabBar();
  for (int index = 0; index < tabs->count(); ++index) {
    SCOPED_TRACE(index);
    auto* icon = qobject_cast<QLabel*>(tabs->tabButton(index, QTabBar::LeftSide));
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_TRUE(tabs->rect().contains(tabs->tabRect(index)));
    // The icon shares the tab with the text, so the tab has to be wider than the text by more than
    // 16 pixels.
    EXPECT_GT(tabs->tabRect(index).width(), tabs->fontMetrics().horizontalAdvance(DesktopSettings::tabs()[index].label) + 16);
  }

  // Nothing cut: each label as tall as its wrapped text needs, each button as wide as its title.
  for (auto* label : page->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
    // Compared with the parent's rectangle, because geometry() is given in the parent's
    // coordinates.
    EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
  }
  for (auto* button : page->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width());
  }
  // A group box doesn't show by itself that its title was cut, so the title's width is measured
  // against the box.
  for (auto* section : sections) {
    EXPECT_GT(section->width(), section->fontMetrics().horizontalAdvance(section->title()) + 16);
  }

  const QImage picture = window->grab().toImage();
  EXPECT_EQ(picture.size(), window->size() * picture.devicePixelRatio());
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(picture.save(QString::fromStdString((out / "settings-engine-storage.png").string())));
}

// The settings window on "Connections" with OpenAI chosen and its key saved: the three sections,
// the status, the steps and the link, every text whole; also the test run's picture of it
// (settings-connections.png). The key lives in a vault of the test's own in the runner's keyring.
TEST_F(StudioViewTest, ScreenshotSettingsConnections) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the Secret Service of scripts/test";
  NativeSecrets::Configuration vault;
  // A new name for each run keeps the test's key apart from the user's own vault and from other
  // runs, and lets the clean-up at the end remove exactly this vault.
  vault.vaultService = "com.vellumbright.test." + platform::Uuid::makeLower() + ".vault";
  vault.legacyService = vault.vaultService + ".credentials";
  NativeSecrets::configure(vault);
  // Saved before the window opens, so the tab finds a key for the chosen service and the status
  // reads "Key saved".
  NativeSecrets::save("sk-screenshot", "openai");
  WindowRegistry registry(*studio);
  DesktopSettings::install(registry);
  QWidget* window = registry.open("settings");
  ASSERT_TRUE(window);
  auto* settings = window->findChild<DesktopSettings*>();
  ASSERT_TRUE(settings);
  settings->setCurrentIndex(DesktopSettings::connections);
  auto* tab = settings->findChild<NativeConnections*>();
  ASSERT_TRUE(tab);
  auto* picker = tab->findChild<QComboBox*>(NativeConnections::serviceID);
  // Chosen by the id stored with the entry and not by its position or its label, so the test holds
  // if the list is reordered.
  picker->setCurrentIndex(picker->findData(QString("openai")));
  test::processPendingEvents();
  QWidget* page = settings->currentWidget();
  EXPECT_EQ(page->objectName(), "c_670911ae457951ac");

  std::vector<QGroupBox*> sections;
  for (auto* box : page->findChildren<QGroupBox*>()) {
    if (box->isVisible()) sections.push_back(box);
  }
  ASSERT_EQ(sections.size(), 3u);
  // Sorted from top to bottom, as the titles below are compared by position.
  std::sort(sections.begin(), sections.end(), [](QGroupBox* a, QGroupBox* b) { return a->y() < b->y(); });
  EXPECT_EQ(sections[0]->title(), "Credentials in the keyring");
  EXPECT_EQ(sections[1]->title(), "Password-protected API-key backup");
  EXPECT_EQ(sections[2]->title(), "PG-13 adaptation");
  for (std::size_t i = 1; i < sections.size(); ++i) EXPECT_GE(sections[i]->y(), sections[i - 1]->geometry().bottom());
  auto* status = tab->findChild<QLabel*>("keyStatusText");
  EXPECT_EQ(status->text(), "Key saved");
  EXPECT_TRUE(tab->findChild<QLabel*>("keySteps")->isVisible());
  EXPECT_TRUE(tab->findChild<QLabel*>("keyLink")->text().contains(">Get a OpenAI Key<"));

  for (auto* label : page->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
    EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
  }
  for (auto* button : page->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width());
  }

  const QImage picture = window->grab().toImage();
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(picture.save(QString::fromStdString((out / "settings-connections.png").string())));
  window->close();
  // Removing the vault is only tidying up, so an exception from the keyring must not fail the
  // test.
  try {
    platform::Vault::remove(vault.vaultService, vault.vaultAccount);
  } catch (const std::exception&) {
  }
  // The configuration is set through a static function and would otherwise stay in force for later
  // tests, so it is put back to the default.
  NativeSecrets::configure({});
}

// The stage video sheet with a keyframe picture: its header and badge, the video at 16:9, the
// keyframe column and the button row; also the test run's picture of it (stage-video-sheet.png).
TEST_F(StudioViewTest, ScreenshotStageVideoSheet) {
  const auto video = folder.path() / "stage-take.mp4";
  const auto keyframe = folder.path() / "keyframe.png";
  test::makeRenderedClip(video, 1);
  test::writeHalvesPicture(keyframe.string(), 1280, 720);
  StageVideoSheet sheet(*studio, {"take-3", "Take 3 · Queequeg at the inn", video, std::nullopt, keyframe, false}, view.get());
  sheet.resize(980, 420);
  sheet.show();
  // The player and the thumbnail become ready independently of each other, and the picture needs
  // both.
  ASSERT_TRUE(eventually([&] { return sheet.player() && sheet.thumbnail()->image(); }));
  test::processPendingEvents();
  const QImage picture = sheet.grab().toImage();
  // Gives a widget's place in the sheet's coordinates, so that pieces with different parents can
  // be compared with each other.
  const auto placeOf = [&](const QWidget* widget) { return QRect(widget->mapTo(&sheet, QPoint(0, 0)), widget->size()); };

  const QRect title = placeOf(sheet.findChild<QLabel*>("stageVideoTitle"));
  const QRect badge = placeOf(sheet.findChild<QWidget*>("stageVideoBadge"));
  const QRect area = placeOf(sheet.videoArea());
  const QRect shown = placeOf(sheet.findChild<QWidget*>("stageVideoPlayer"));
  const QRect column = placeOf(sheet.keyframeColumn());
  const QRect thumbnail = placeOf(sheet.thumbnail());
  const QRect close = placeOf(sheet.findChild<QPushButton*>(StageVideoSheet::closeID));
  const QRect storyboard = placeOf(sheet.findChild<QPushButton*>(StageVideoSheet::storyboardID));
  for (const QRect& part : {title, badge, area, column, close, storyboard}) EXPECT_TRUE(sheet.rect().contains(part));
  EXPECT_EQ(sheet.findChild<QLabel*>("stageVideoTitle")->text(), "Take 3 · Queequeg at the inn");
  EXPECT_EQ(sheet.findChild<QLabel*>("stageVideoBadgeText")->text(), "Renders from the storyboard");
  EXPECT_EQ(title.left(), 18);
  EXPECT_EQ(title.top(), 18);
  // QRect::right() is the last pixel inside. With a sheet 980 wide the badge ends at 961, which
  // leaves pixels 962 to 979 free: 18, the same margin as at the left and the top.
  EXPECT_EQ(badge.right(), sheet.width() - 19);
  // The video fills its place at 16:9, beside the 330-wide keyframe column, above the buttons.
  EXPECT_TRUE(area.contains(shown));
  // The tolerance covers rounding to whole pixels: at a height of 220 the width is about 391, and
  // one pixel more or less changes the ratio by less than 0.005.
  EXPECT_NEAR(static_cast<double>(shown.width()) / shown.height(), 16.0 / 9.0, 0.02);
  EXPECT_GE(shown.height(), 220);
  EXPECT_EQ(column.width(), 330);
  // Again because right() lies inside the rectangle: the free pixels between the two are left -
  // right - 1, which has to be 14.
  EXPECT_EQ(column.left() - area.right() - 1, 14);
  EXPECT_EQ(thumbnail.height(), 220);
  EXPECT_GT(area.top(), title.bottom());
  // Below whichever of the two ends lower, the video or the thumbnail beside it.
  EXPECT_GT(close.top(), std::max(area.bottom(), column.top() + thumbnail.height()));
  EXPECT_EQ(close.top(), storyboard.top());
  EXPECT_LT(storyboard.left(), close.left());
  // The keyframe is drawn where the thumbnail stands: red at its left, blue at its right.
  const QPoint scale(static_cast<int>(picture.devicePixelRatio()), static_cast<int>(picture.devicePixelRatio()));
  // A quarter of the width to either side of the centre is the middle of each half, well away from
  // the seam between the colours.
  const QColor left = picture.pixelColor((thumbnail.center() - QPoint(thumbnail.width() / 4, 0)) * scale.x());
  const QColor right = picture.pixelColor((thumbnail.center() + QPoint(thumbnail.width() / 4, 0)) * scale.x());
  EXPECT_GT(left.red(), 180) << left.name().toStdString();
  EXPECT_GT(right.blue(), 180) << right.name().toStdString();
  // The middle of the player has to be nearly black, on a lightness scale that ends at 255, so a
  // light window background in its place would not pass.
  const QColor screen = picture.pixelColor(shown.center() * scale.x());
  EXPECT_LT(screen.lightness(), 40) << screen.name().toStdString();

  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target = artefacts ? std::filesystem::path(artefacts) / "stage-video-sheet.png"
                                                 : folder.path() / "stage-video-sheet.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
  sheet.reject();
}

// The export window in Movie Mode with a typed file name: every section below the one before
// it, every text whole, every control inside its section; also the test run's picture of it
// (video-export.png).
TEST_F(StudioViewTest, ScreenshotVideoExport) {
  writeChapters({chapter("c1", "My Book", "Chapter 1")});
  WindowRegistry registry(*studio);
  VideoExportView::install(registry);
  clickStartEngine();
  studio->setSelectedChapterID(std::string("c1"));
  QWidget* window = registry.open("video-export");
  ASSERT_TRUE(window);
  auto* exports = window->findChild<VideoExportView*>();
  ASSERT_TRUE(exports);
  // The window may show another page until the chapter is there, and the controls used below
  // belong to the form.
  ASSERT_TRUE(eventually([&] { return exports->page() == VideoExportView::Page::form; }));
  auto* mode = exports->findChild<QComboBox*>(VideoExportForm::modeID);
  mode->setFocus();
  // One step down from the first choice leads to Movie Mode. The ASSERT after it stops the test if
  // that ever changes, since the number of sections and the button's title below depend on the
  // mode.
  QTest::keyClick(mode, Qt::Key_Down);
  ASSERT_EQ(exports->mode(), "movie");
  auto* name = exports->findChild<QLineEdit*>(VideoExportForm::filenameID);
  name->setFocus();
  // Selects whatever the field holds, so that the typed name replaces it instead of being added to
  // it.
  name->selectAll();
  QTest::keyClicks(name, "Storm_cut.mp4");
  test::processPendingEvents();
  EXPECT_EQ(exports->filename(), "Storm_cut.mp4");
  EXPECT_EQ(exports->findChild<QPushButton*>(VideoExportForm::startExportID)->text(), "Create Movie Mode Export");

  std::vector<QGroupBox*> sections;
  for (auto* box : exports->form()->findChildren<QGroupBox*>()) {
    if (box->isVisible()) sections.push_back(box);
  }
  ASSERT_EQ(sections.size(), 6u);
  // The sections need not have the same parent, so their heights are compared in the window's
  // coordinates. QPoint() is the upper left corner of each.
  std::sort(sections.begin(), sections.end(), [window](QGroupBox* a, QGroupBox* b) {
    return a->mapTo(window, QPoint()).y() < b->mapTo(window, QPoint()).y();
  });
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const int top = sections[i]->mapTo(window, QPoint()).y();
    // This is the top plus the height, one past the last pixel, so sections that touch pass and an
    // overlap of a single pixel fails.
    const int bottomBefore = sections[i - 1]->mapTo(window, QPoint(0, sections[i - 1]->height())).y();
    EXPECT_GE(top, bottomBefore) << sections[i]->objectName().toStdString();
  }
  for (auto* label : exports->form()->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
    EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
  }
  // Taken as QAbstractButton, so check boxes and tool buttons are included and not just push
  // buttons.
  for (auto* button : exports->form()->findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_TRUE(button->parentWidget()->rect().contains(button->geometry()));
  }
  // The casts give the elements of the list one common type, which a list in a range-based for
  // needs.
  for (auto* field : {static_cast<QWidget*>(name), exports->findChild<QWidget*>(MovieModeSettings::notesID),
                      exports->findChild<QWidget*>(MovieModeSettings::retentionID), static_cast<QWidget*>(mode)}) {
    SCOPED_TRACE(field->objectName().toStdString());
    EXPECT_TRUE(field->isVisible());
    EXPECT_TRUE(field->parentWidget()->rect().contains(field->geometry()));
  }
  for (auto* section : sections) {
    // A section without a title has nothing to measure.
    if (section->title().isEmpty()) continue;
    EXPECT_GT(section->width(), section->fontMetrics().horizontalAdvance(section->title()) + 16);
  }

  const QImage picture = window->grab().toImage();
  EXPECT_EQ(picture.size(), window->size() * picture.devicePixelRatio());
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(picture.save(QString::fromStdString((out / "video-export.png").string())));
  window->close();
}

// The DezeZeriv sign-in window as a render opens it, with a two-line reason while a code waits
// for approval: every text whole inside the 460-wide window; also the run's picture of it
// (dezezeriv-sign-in.png).
TEST_F(StudioViewTest, ScreenshotDezeZerivSignIn) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the Secret Service of scripts/test";
  // As in the connections test, a vault with a name of its own, so that signing in here neither
  // finds nor changes the user's own credentials.
  NativeSecrets::Configuration vault;
  vault.vaultService = "com.vellumbright.test." + platform::Uuid::makeLower() + ".vault";
  vault.legacyService = vault.vaultService + ".credentials";
  NativeSecrets::configure(vault);
  // Points the service at an address that exists only in this test. It has to be set before the
  // window opens and asks for a code.
  NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
  test::OAuthServer server;
  // The answers follow the course of a device sign-in: the client registers, gets a code for the
  // user, and then asks for the token again and again.
  server.answer("/api/oauth/register", 201, R"({"client_id":"client-1"})");
  server.answer("/api/oauth/device", 200,
                R"({"device_code":"device-1","user_code":"WXYZ-1234","verification_uri":"https://dezezeriv.test/device",)"
                R"("verification_uri_complete":"https://dezezeriv.test/device?code=WXYZ-1234","interval":5,"expires_in":600})");
  // authorization_pending is the standard answer while the user hasn't approved yet. It keeps the
  // window in its waiting state for as long as the test looks at it.
  server.answer("/api/oauth/token", 400, R"({"error":"authorization_pending"})");
  test::UrlOpener opener;  // the approval page never reaches a browser
  {
    // The registry and its windows live in this block, so they are gone before the server and the
    // address they use are taken away.
    WindowRegistry registry(*studio);
    DesktopSettings::install(registry);
    ASSERT_TRUE(registry.open("studio"));
    test::processPendingEvents();
    studio->signIn().askDezeZerivSignIn(
        "Rendering take 4 of \u201cThe Lighthouse Keeper\u201d needs you to sign in to DezeZeriv: this take renders "
        "with Seedance 2.5 (API).",
        false);
    test::processPendingEvents();
    QWidget* window = registry.window(DezeZerivSignInWindow::windowID);
    ASSERT_TRUE(window && window->isVisible());
    auto* content = window->findChild<DezeZerivSignInWindow*>();
    ASSERT_TRUE(content);
    auto* signIn = content->findChild<QPushButton*>(DezeZerivSignIn::signInID);
    ASSERT_TRUE(signIn);
    signIn->click();
    // The waiting part appears only after the registration and the code request have been
    // answered, so it is waited for.
    ASSERT_TRUE(test::eventually([&] { return content->findChild<QWidget*>("dezeZerivWaiting")->isVisible(); }));
    test::processPendingEvents();

    auto* reason = content->findChild<QLabel*>("signInReason");
    EXPECT_GE(reason->height(), 2 * reason->fontMetrics().lineSpacing()) << "the reason wraps";
    EXPECT_EQ(content->width(), DezeZerivSignInWindow::fixedWidth);
    for (auto* label : content->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty()) continue;
      SCOPED_TRACE(label->text().toStdString());
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      } else {
        EXPECT_GE(label->width(), label->sizeHint().width());
      }
      // Measured against the whole content and not the label's parent, so a nested box that itself
      // sticks out would be noticed as well.
      EXPECT_TRUE(content->rect().contains(QRect(label->mapTo(content, QPoint(0, 0)), label->size())));
    }
    for (auto* button : content->findChildren<QPushButton*>()) {
      if (!button->isVisible()) continue;
      SCOPED_TRACE(button->text().toStdString());
      EXPECT_GE(button->width(), button->sizeHint().width());
    }
    const QImage picture = window->grab().toImage();
    const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
    const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
    std::filesystem::create_directories(out);
    EXPECT_TRUE(picture.save(QString::fromStdString((out / "dezezeriv-sign-in.png").string())));
    window->close();
    test::processPendingEvents();
  }
  // The address is set for the whole process, so it is put back to its default, just like the
  // vault's configuration below.
  NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
  try {
    platform::Vault::remove(vault.vaultService, vault.vaultAccount);
  } catch (const std::exception&) {
  }
  NativeSecrets::configure({});
}

// The render review sheet for three takes with a bridge server picked and the review done: the
// header, the target row and the footer's ready line stand whole inside the sheet, at 1040 x 900
// where the screen has room; also the test run's picture of it (render-review.png).
TEST_F(StudioViewTest, ScreenshotRenderReview) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  NativeRenderServer box;
  box.id = "attic";
  box.name = "Attic workstation";
  box.address = "127.0.0.1:9";
  configuration.servers = {box};
  // The stored default is the group, so picking the single server later is a real change and not a
  // repeat of what is already set.
  configuration.active = "group:Group1";
  studio->renderServers.persist(configuration);
  Document chapter = test::chapterDocument(test::chapterA, 3);
  chapter["title"] = "Moby";
  // Each take gets the name of an audio clip and the same mode, so that the review has the same to
  // say about all three.
  for (auto& shot : chapter["shots"]) {
    shot["clip"] = "clip-" + shot["id"].get<std::string>() + ".wav";
    shot["mode"] = "VOICE_OVER";
  }
  writeChapters({chapter});
  // The files have to exist under the names given above. Their content is a few bytes of text and
  // no real audio, which is enough for the review to count the takes as ready.
  for (const auto& shot : chapter["shots"]) {
    test::writeFile(mediaRoot() / test::chapterA / "media" / shot["clip"].get<std::string>(), "RIFF clip");
  }
  clickStartEngine();
  auto* list = view->sidebar()->list();
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  clickRow(list->topLevelItem(0)->child(0));
  ASSERT_TRUE(eventually([&] { return studio->totalTakes() == 3 && !studio->loading(); }));
  studio->takeActions().setSelectedTakeIDs({"take-0", "take-1", "take-2"});
  // Opens the review for the three takes selected above, the way a user would.
  QTest::mouseClick(view->findChild<QPushButton*>("c_fbd5e4a796948e30"), Qt::LeftButton);
  RenderReviewSheet* sheet = nullptr;
  ASSERT_TRUE(eventually([&] {
    sheet = view->findChild<RenderReviewSheet*>();
    return sheet && sheet->isVisible();
  }));
  auto* picker = sheet->findChild<QComboBox*>(RenderReviewSheet::targetPickerID);
  const int attic = picker->findData(QString("server:attic"));
  ASSERT_GE(attic, 0);
  picker->setCurrentIndex(attic);
  // QComboBox sends activated() only for a choice made by the user, not for setCurrentIndex(). It
  // is sent by hand, so that the sheet takes the server as picked.
  emit picker->activated(attic);
  // The new review waits for a short delay on the test's timers. They are moved past it, and the
  // footer is then polled, as the review itself takes its own time.
  timers->advance(0.3);
  auto* status = sheet->findChild<QLabel*>("footerStatus");
  ASSERT_TRUE(eventually([&] { return status->text() == "3 take(s) ready. Server charges apply."; })) << status->text().toStdString();
  test::processPendingEvents();

  const QSize available = sheet->screen()->availableGeometry().size();
  // On a smaller screen the sheet can't have its full size, so the size is checked only if there
  // is room. The checks of the parts below hold at either size.
  if (available.width() >= 1040 && available.height() >= 900) {
    EXPECT_EQ(sheet->size(), QSize(1040, 900));
  }
  for (const char* name : {"renderReviewCaption", "renderReviewTitle", RenderReviewSheet::openQueueID,
                           RenderReviewSheet::cancelID, "renderingTargetLabel", RenderReviewSheet::targetPickerID,
                           RenderReviewSheet::setDefaultID, "footerStatus", RenderReviewSheet::exportID,
                           RenderReviewSheet::reviewID, RenderReviewSheet::startID}) {
    SCOPED_TRACE(name);
    auto* part = sheet->findChild<QWidget*>(name);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->isVisible());
    const QRect place(part->mapTo(sheet, QPoint(0, 0)), part->size());
    EXPECT_TRUE(sheet->rect().contains(place)) << "inside the sheet";
    if (auto* label = qobject_cast<QLabel*>(part)) {
      EXPECT_GE(label->height(), label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height());
      if (!label->wordWrap()) {
        // Asks only for the width of the text itself, which is a little less than the size hint if
        // the label has margins.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
      }
    } else {
      EXPECT_GE(place.width(), part->sizeHint().width()) << "not squeezed";
    }
  }
  EXPECT_EQ(picker->currentText(), "Server \u00b7 Attic workstation");
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(sheet->grab().save(QString::fromStdString((out / "render-review.png").string())));
}

TEST_F(StudioViewTest, ScreenshotTimelineWindow) {
  writeTimelineChapter();
  NativeTimelineView* timeline = openTimelineAt(3);
  ASSERT_TRUE(timeline);
  auto* still = timeline->findChild<TakeThumbnail*>("monitorStill");
  ASSERT_TRUE(eventually([&] { return still->image().has_value(); }));
  // Take 3 has a keyframe and no rendered video, so the monitor falls back to the still. The badge
  // below has to say the same in words.
  EXPECT_EQ(timeline->monitor()->shownContent(), TimelineMonitor::Content::still);
  EXPECT_EQ(timeline->findChild<QLabel*>("timelineRange")->text().toStdString(), "Timeline \u00b7 Takes 1\u20138 of 8");
  EXPECT_EQ(timeline->findChild<QLabel*>("monitorBadge")->text().toStdString(),
            "KEYFRAME \u00b7 NO AUDIO \u00b7 NO VIDEO YET  \u00b7  TAKE 3");

  // At the studio's own 1380 x 880 on a wide screen, and at the smallest size the rule gives.
  for (const QSize size : {timelineSize(QSize(1380, 880), QSize(1920, 1080)), QSize(900, 590)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    // A fixed size keeps the layout from growing the window to suit its contents. A piece that
    // doesn't fit then has to fail one of the checks below.
    timeline->setFixedSize(size);
    test::processPendingEvents();
    const QRect window = timeline->rect();
    for (const char* name : {"timelineHeader", "timelineTitle", "timelineRange", "c_6f014560c7fd55dc",
                             "c_4eeccfbba3b480dd", "timelineMonitor", "monitorViewer", "monitorBadge", "monitorTransport",
                             "c_abc9b90163cd7c22", "c_643b0d5aebecad57", "c_215eda4660aea0db", "c_5ad7fc3733642e9c",
                             "monitorClock", "c_f77eb747d8d63676", "c_cec682533aa2ff7a", "c_a7b5114c3bbf9349",
                             "timelineInspector", "timelineTrackSlot"}) {
      SCOPED_TRACE(name);
      auto* widget = timeline->findChild<QWidget*>(name);
      ASSERT_TRUE(widget);
      EXPECT_TRUE(widget->isVisible());
      const QRect place(widget->mapTo(timeline, QPoint(0, 0)), widget->size());
      EXPECT_TRUE(window.contains(place));
      EXPECT_GT(widget->width(), 0);
      if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget)) {
        // A widget with a maximum width below its size hint can't get more than that maximum, so
        // the smaller of the two is asked for.
        EXPECT_GE(widget->width(), std::min(widget->sizeHint().width(), widget->maximumWidth()));
      }
    }
    EXPECT_GE(timeline->findChild<QWidget*>("timelineMonitor")->width(), 400);
    EXPECT_GE(timeline->findChild<QWidget*>("timelineInspector")->width(), 270);
    EXPECT_GE(timeline->findChild<QWidget*>("monitorViewer")->height(), 180);
  }

  // The loop ended at 900 x 590, so the window is brought back to its large size before the
  // picture is taken.
  timeline->setFixedSize(timelineSize(QSize(1380, 880), QSize(1920, 1080)));
  test::processPendingEvents();
  const QImage picture = timeline->grab().toImage();
  // The still is drawn in the viewer: red at its left, blue at its right.
  auto* viewer = timeline->monitor()->viewer();
  // across is a share of the viewer's width: 0.3 falls into the left half and 0.7 into the right,
  // clear of the seam in the middle. The point is taken at half the height and then turned into
  // device pixels.
  const auto colourAt = [&](double across) {
    const QPoint inViewer(static_cast<int>(viewer->width() * across), viewer->height() / 2);
    return picture.pixelColor(viewer->mapTo(timeline, inViewer) * picture.devicePixelRatio());
  };
  EXPECT_GT(colourAt(0.3).red(), 150) << colourAt(0.3).name().toStdString();
  EXPECT_GT(colourAt(0.7).blue(), 150) << colourAt(0.7).name().toStdString();
  const char* folderName = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folderName ? std::filesystem::path(folderName) / "timeline-window.png" : folder.path() / "timeline-window.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
}

TEST_F(StudioViewTest, ScreenshotTimelinePausedFrame) {
  writeTimelineChapter();
  // Take 2 is the one with a rendered video, so the monitor shows the player here and not a still.
  NativeTimelineView* timeline = openTimelineAt(2);
  ASSERT_TRUE(timeline);
  ASSERT_TRUE(timeline->model().currentVersion().has_value());
  EXPECT_EQ(timeline->monitor()->shownContent(), TimelineMonitor::Content::player);
  // Moves to 1.5 seconds, the middle of the three-second video, without starting it. At rest the
  // monitor has to show the frame at that point as a picture.
  timeline->model().activate(timeline->model().selectedIndex(), 1.5, false, false);
  ASSERT_TRUE(eventually([&] { return timeline->model().mediaReady(); }));
  EXPECT_FALSE(timeline->model().playing());
  auto* frame = timeline->monitor()->pausedFrame();
  ASSERT_TRUE(eventually([&] { return frame->isVisible() && !frame->image().isNull(); }));
  const QImage picture = timeline->monitor()->viewer()->grab().toImage();
  const QColor seen = picture.pixelColor(picture.rect().center());
  // The video is a bright test pattern. A sum above 60, out of 765 for white, is enough to tell it
  // from an empty black screen.
  EXPECT_GT(seen.red() + seen.green() + seen.blue(), 60) << seen.name().toStdString();
  // Another take drops the picture.
  timeline->model().activate(0, 0, false, false);
  // Checked without a wait: the old frame has to go at once when another take is chosen, or it
  // would stand under the wrong take.
  EXPECT_FALSE(frame->isVisible());
  EXPECT_TRUE(frame->image().isNull());
}

// The take details of a take with a keyframe and a stage scene, in the 320-wide column: every
// row on screen and none cut off at the column's edge; also the run's picture (take-detail.png).
TEST_F(StudioViewTest, ScreenshotTakeDetail) {
  const std::string chapterID = "5b1e9c2a-7d3f-4e60-8a1b-2c3d4e5f6a7b";
  // Stands in for the reading of stage scenes, so that take-0 has a current scene and the other
  // takes have none. It is set before makeStudio(), so that the new studio is made with it.
  stageReads.scenes = [](NativeEngine&, const std::string&) {
    NativeStageScenes scenes;
    scenes.current = {{"take-0", {}}};
    return scenes;
  };
  stageReads.basis = [](NativeEngine&, const std::string&) { return std::set<std::string>(); };
  // The view goes before the studio it shows is replaced. A new one is then made over the new
  // studio, since the one from SetUp() doesn't know it.
  view.reset();
  makeStudio();
  view = std::make_unique<StudioView>(*studio);
  view->show();
  Document project = test::chapterDocument(chapterID, 3);
  project["shots"][0]["title"] = "Ishmael at the Spouter-Inn";
  project["shots"][0]["role"] = "ISHMAEL";
  project["shots"][0]["mode"] = "DIALOGUE";
  project["shots"][0]["start"] = 3.5;
  project["shots"][0]["end"] = 7.25;
  project["shots"][0]["visual"] = "A dim, crowded inn by the harbour, lamplight on wet boots.";
  project["keyframes"] = Document::array({{{"id", "k1"}, {"shotId", "take-0"}, {"file", "k1.png"}}});
  writeChapters({project});
  const auto media = mediaRoot() / chapterID / "media";
  std::filesystem::create_directories(media);
  QImage keyframe(1920, 1080, QImage::Format_RGB32);
  // One flat colour at full HD size: this test is about the place the picture takes up in the
  // column and not about what it shows.
  keyframe.fill(QColor(40, 90, 120));
  ASSERT_TRUE(keyframe.save(QString::fromStdString((media / "k1.png").string())));

  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
  studio->setSelectedChapterID(chapterID);
  // The takes and the stage scenes arrive separately. The rows for rendering from the stage depend
  // on the second, so both are waited for.
  ASSERT_TRUE(eventually([&] { return !studio->takes().empty() && !studio->stageTakeIDs().empty(); }));
  studio->selectTake(studio->takes().front());
  auto* pane = view->detailPane();
  ASSERT_TRUE(eventually([&] {
    auto* picture = pane->findChild<QLabel*>("takeKeyframeImage");
    return picture && picture->isVisible();
  }));
  test::processPendingEvents();
  // The third widget of the splitter is the detail column; the checks below are about this width.
  EXPECT_EQ(view->splitter()->widget(2)->width(), 320);

  // inner is the scrolled content and may be taller than the column. Places are measured in it, so
  // a row below the fold passes, while left and right are held to the width of the viewport.
  QWidget* inner = pane->widget();
  const int edge = pane->viewport()->width();
  for (const char* name : {"takeDetailTitle", "takeDetailCharacter", "takeDetailMode", "takeDetailTiming",
                           "c_7fc65b9f50b1b6f2", "c_7fc65c9f50b1b8a5", "c_5b7b846aa520781a", "c_bd8a3bfb24bfe7c9",
                           "renderFromStoryboard", "renderFromStage", "c_9be3d9e558a51476", "c_f54286611dde9a80",
                           "c_53ae41509400407c", "takeKeyframeImage"}) {
    SCOPED_TRACE(name);
    auto* widget = pane->findChild<QWidget*>(name);
    ASSERT_TRUE(widget);
    EXPECT_TRUE(widget->isVisible());
    const QRect place(widget->mapTo(inner, QPoint(0, 0)), widget->size());
    EXPECT_GE(place.left(), 0);
    EXPECT_LE(place.right(), edge);
    // A button narrower than its text would cut it off.
    if (qobject_cast<QPushButton*>(widget)) {
      EXPECT_GE(widget->width(), widget->sizeHint().width());
    }
  }
  EXPECT_EQ(pane->findChild<QLabel*>("takeDetailTiming")->text(), "3.50 \u2013 7.25 s");

  // The whole column, scrolled part included.
  const QImage picture = inner->grab().toImage();
  const char* folder = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path target =
      folder ? std::filesystem::path(folder) / "take-detail.png" : this->folder.path() / "take-detail.png";
  std::filesystem::create_directories(target.parent_path());
  EXPECT_TRUE(picture.save(QString::fromStdString(target.string()), "PNG"));
}

}  // namespace
}  // namespace vb

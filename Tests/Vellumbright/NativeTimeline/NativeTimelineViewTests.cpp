/*
 * Drives the timeline window through its real widgets and checks what reaches the model, the view
 * state and the studio. One suite opens it from a studio window and follows the way back, when
 * closing reloads the studio in a fixed order; the other opens it directly and looks at reloads,
 * sheets, the live prompt and the voice count. Much of the work is asynchronous, so a test first
 * waits with eventually() for a result and then calls settle() before counting again, which
 * exposes a reload that ran twice. Libraries are filled before a window opens on them, and player
 * factories and sheet bindings are set before the step that needs them.
 */
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "TimelineWindowFixture.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/MainWindow/TimelineOpening.hpp"
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"
#include "Vellumbright/StudioModel/CastController.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::eventually;

// Gives the tests that open the window directly a suite of their own; they use the base fixture's
// window and model and build no studio window.
class TimelineWindowTest : public test::TimelineWindowFixture {};

// ---- Opening from the studio window

class TimelineOpeningTest : public test::TimelineWindowFixture {
 protected:
  // The view is built on *studio, so it is destroyed before the base teardown starts on the
  // fixture's own objects.
  void TearDown() override {
    view.reset();
    test::TimelineWindowFixture::TearDown();
  }
  void makeView() {
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  // The type in findChild matters: the tool button that NewUserPlaysStepsAndCloses clicks carries
  // the same object name, and this lookup must return the action.
  QAction* timelineButton() const { return view->findChild<QAction*>("c_92ebfba31929fe1a"); }
  // Null both when no timeline is open and when the open window is of another type, so the tests
  // can use it to show that nothing opened.
  NativeTimelineView* opened() const { return qobject_cast<NativeTimelineView*>(view->timelineWindow()); }

  std::unique_ptr<StudioView> view;
};

TEST_F(TimelineOpeningTest, TimelineButtonOpensTheSelectedTakesPage) {
  // The factory is set before the timeline opens, so that the window gets a fake player and needs
  // no real media playback.
  makeTimelinePlayer = [] { return std::make_unique<test::FakeTimelinePlayer>(); };
  openLibrary(chapterDocument(chapterA, 130));
  studio->setSelectedTakeID("take-74");
  // The id is set at once but the take itself may arrive later, so the test waits for it before
  // opening the timeline on it.
  ASSERT_TRUE(eventually([&] { return studio->selectedTake().has_value(); }));
  makeView();
  ASSERT_TRUE(timelineButton()->isEnabled());

  timelineButton()->trigger();
  ASSERT_NE(opened(), nullptr);
  auto* timeline = opened();
  ASSERT_TRUE(eventually([&] { return !timeline->model().loading() && !timeline->model().items().empty(); }));
  EXPECT_TRUE(timeline->isVisible());
  EXPECT_TRUE(studio->keyframes().timelineOpen);
  // Ids count from 0 and take numbers from 1, so take-74 is take 75. With 50 takes on a page,
  // index 74 falls on the second page, 51 to 100, and not on the first.
  EXPECT_EQ(timeline->findChild<QLabel*>("timelineRange")->text().toStdString(),
            "Timeline \u00b7 Takes 51\u2013100 of 130");
  EXPECT_TRUE(timeline->findChild<QLabel*>("monitorBadge")->text().endsWith("TAKE 75"));
  EXPECT_EQ(timeline->size(), view->state().timelineSize());
  // Window modality blocks input to the studio window behind the timeline while other unrelated
  // windows stay usable.
  EXPECT_EQ(timeline->windowModality(), Qt::WindowModal);
}

TEST_F(TimelineOpeningTest, EmptyChapterShowsAnEmptyRange) {
  makeTimelinePlayer = [] { return std::make_unique<test::FakeTimelinePlayer>(); };
  openLibrary(chapterDocument(chapterA, 0));
  makeView();
  timelineButton()->trigger();
  ASSERT_NE(opened(), nullptr);
  auto* timeline = opened();
  // An empty chapter never gets items, so they cannot tell that the page has loaded; a page
  // request that is set, with loading over, does it here.
  ASSERT_TRUE(eventually([&] { return !timeline->model().loading() && !timeline->model().pageRequest().isNull(); }));
  ASSERT_TRUE(settle());
  // With no takes both ends of the range are 0, where a plain first-to-last count would read 1 to
  // 0.
  EXPECT_EQ(timeline->findChild<QLabel*>("timelineRange")->text().toStdString(), "Timeline \u00b7 Takes 0\u20130 of 0");
  EXPECT_EQ(timeline->findChild<QLabel*>("monitorBadge")->text().toStdString(), "KEYFRAME + AUDIO \u00b7 NO VIDEO YET  \u00b7  TAKE 0");
}

TEST_F(TimelineOpeningTest, TimelineNeedsAConnectionAndAChapter) {
  openLibrary(chapterDocument(chapterA, 3));
  makeView();
  EXPECT_TRUE(timelineButton()->isEnabled());
  // The button is checked straight after this call, without waiting: it must follow the chapter
  // selection synchronously.
  studio->setSelectedChapterID(std::nullopt);
  EXPECT_FALSE(timelineButton()->isEnabled());
  // Without a chapter nothing opens, even when asked.
  view->openTimeline();
  EXPECT_EQ(opened(), nullptr);
  EXPECT_FALSE(view->state().timeline());
  studio->setSelectedChapterID(chapterA);
  EXPECT_TRUE(timelineButton()->isEnabled());
  studio->session().stop();
  // Stopping the session finishes later, so the button is checked after the studio reports that it
  // no longer runs.
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_FALSE(timelineButton()->isEnabled());
}

TEST_F(TimelineOpeningTest, EscapeClosesAndTheStudioReloadsOnceInOrder) {
  makeTimelinePlayer = [] { return std::make_unique<test::FakeTimelinePlayer>(); };
  openLibrary(chapterDocument(chapterA, 3));
  makeView();
  std::vector<std::string> steps;
  // The hook receives the name of each reload step as the studio window goes through it, which
  // lets the test compare the order and not just the end state.
  view->sheets().timelineReloadStep = [&](const std::string& step) { steps.push_back(step); };
  timelineButton()->trigger();
  // QPointer turns null when the window is deleted, which is how the wait after the second Escape
  // knows that it is really gone and not merely hidden.
  QPointer<NativeTimelineView> timeline = opened();
  ASSERT_TRUE(timeline);
  // Shared ownership keeps the model alive after the window is deleted, so that closed() can still
  // be read.
  auto model = timeline->sharedModel();
  ASSERT_TRUE(eventually([&] { return !model->loading() && !model->items().empty(); }));

  // Busy: Escape does nothing, Done is off.
  model->setBusy(true);
  QTest::keyClick(timeline, Qt::Key_Escape);
  // A close could be queued and not immediate, so pending events run before the test concludes
  // that Escape was ignored.
  test::processPendingEvents();
  EXPECT_TRUE(timeline && timeline->isVisible());
  EXPECT_FALSE(timeline->findChild<QPushButton*>("c_4eeccfbba3b480dd")->isEnabled());
  model->setBusy(false);
  EXPECT_TRUE(timeline->findChild<QPushButton*>("c_4eeccfbba3b480dd")->isEnabled());

  QTest::keyClick(timeline, Qt::Key_Escape);
  ASSERT_TRUE(eventually([&] { return !timeline; }));
  EXPECT_TRUE(model->closed());
  EXPECT_FALSE(studio->keyframes().timelineOpen);
  EXPECT_FALSE(view->state().timeline());
  ASSERT_TRUE(eventually([&] { return steps.size() == 5; }));
  // Five steps have arrived by now; settling gives a sixth the time to show up, so the comparison
  // below also proves that no step ran twice.
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(steps, (std::vector<std::string>{"loadTakeWindow", "refreshScenes", "loadVideo", "refreshTrashCount", "refresh"}));
}

// As a new user: pick the chapter in the sidebar and a take, open the timeline, play with Space,
// step on and back, change the speed, and close with Done; the studio window reloads behind it.
TEST_F(TimelineOpeningTest, NewUserPlaysStepsAndCloses) {
  makeTimelinePlayer = [] { return std::make_unique<test::FakeTimelinePlayer>(); };
  // Takes without media yet: each plays as a still for its length.
  const auto project = chapterDocument(chapterA, 6);
  // The chapter is written before the engine starts, so the studio meets it as an existing library
  // and has to list it in the sidebar itself.
  restartOnNewLibrary([&](NativeEngine& writer) { save(writer, project, 0); }, {chapterA});
  ASSERT_TRUE(startEngine());
  makeView();
  ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(eventually([&] { return studio->takes().size() == 6; }));
  studio->setSelectedTakeID("take-2");
  ASSERT_TRUE(eventually([&] { return studio->selectedTake().has_value(); }));

  QTest::mouseClick(view->findChild<QToolButton*>("c_92ebfba31929fe1a"), Qt::LeftButton);
  QPointer<NativeTimelineView> timeline = opened();
  ASSERT_TRUE(timeline);
  auto model = timeline->sharedModel();
  // Media must be ready as well as the page, because Space is expected to start playback at once
  // below.
  ASSERT_TRUE(eventually([&] { return !model->loading() && model->selected() && model->mediaReady(); }));
  EXPECT_EQ(model->selected()->take.number, 3);
  EXPECT_TRUE(timeline->findChild<QLabel*>("monitorBadge")->text().endsWith("TAKE 3"));

  timeline->activateWindow();
  // Window shortcuts act only once the window is active, which the platform reports later.
  ASSERT_TRUE(eventually([&] { return timeline->isActiveWindow(); }));
  QTest::keyClick(timeline, Qt::Key_Space);
  EXPECT_TRUE(model->playing());
  QTest::keyClick(timeline, Qt::Key_Space);
  EXPECT_FALSE(model->playing());
  // The first button steps on from take 3 to take 4, the second one back to take 3.
  QTest::mouseClick(timeline->findChild<QPushButton*>("c_5ad7fc3733642e9c"), Qt::LeftButton);
  EXPECT_EQ(model->selected()->take.number, 4);
  QTest::mouseClick(timeline->findChild<QPushButton*>("c_abc9b90163cd7c22"), Qt::LeftButton);
  EXPECT_EQ(model->selected()->take.number, 3);
  auto* speed = timeline->findChild<QComboBox*>("c_f77eb747d8d63676");
  speed->setCurrentIndex(3);
  // Setting the index from code does not emit activated, which Qt reserves for a choice by the
  // user, so the signal is sent by hand. Index 3 is the double speed entry.
  emit speed->activated(3);
  EXPECT_FLOAT_EQ(model->speed(), 2.0F);

  std::vector<std::string> steps;
  view->sheets().timelineReloadStep = [&](const std::string& step) { steps.push_back(step); };
  QTest::mouseClick(timeline->findChild<QPushButton*>("c_4eeccfbba3b480dd"), Qt::LeftButton);
  // Closing and reloading overlap, so the wait covers both: the window deleted and five steps
  // recorded.
  ASSERT_TRUE(eventually([&] { return !timeline && steps.size() == 5; }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_TRUE(model->closed());
  // The grid and the detail pane keep the user's place.
  EXPECT_EQ(studio->selectedTakeID(), std::optional<std::string>("take-2"));
  EXPECT_EQ(studio->takes().size(), 6u);
  EXPECT_TRUE(view->isVisible());
}

// The rows agree with 97% of the content width and 96% of its height, at least 900 by 590, and at
// most the visible screen less 50 across and 80 down. So 1000x700 gives 970x672, and 800x500 would
// give 776x480 and is raised to the minimum. For 1380x880 the width rounds to 1339 while the
// height, 844.8, is cut to 875 - 80 = 795. For 2000x1400 both limits apply: 1920 - 50 and 1080 -
// 80.
TEST(TimelineSizeTest, FitsTheKeyWindowOnItsScreen) {
  struct Case {
    QSize content;
    QSize visible;
    QSize size;
  };
  for (const Case& item : std::vector<Case>{{{1000, 700}, {1440, 875}, {970, 672}},
                                            {{800, 500}, {1440, 875}, {900, 590}},
                                            {{1380, 880}, {1440, 875}, {1339, 795}},
                                            {{2000, 1400}, {1920, 1080}, {1870, 1000}}}) {
    // Names the content size in a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::to_string(item.content.width()) + "x" + std::to_string(item.content.height()));
    EXPECT_EQ(timelineSize(item.content, item.visible), item.size);
  }
}

// ---- Header and reactions

TEST_F(TimelineWindowTest, RefreshAndDoneFollowTheWork) {
  openLibrary(chapterDocument(chapterA, 4));
  openWindow();
  auto* refresh = find<QPushButton>("c_6f014560c7fd55dc");
  auto* done = find<QPushButton>("c_4eeccfbba3b480dd");
  EXPECT_EQ(text("timelineTitle"), "Dune \u00b7 Chapter 1");
  EXPECT_EQ(text("timelineRange"), "Timeline \u00b7 Takes 1\u20134 of 4");
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_TRUE(done->isEnabled());
  EXPECT_EQ(refresh->toolTip(), "Refresh take media and render status");

  // Busy is the timeline's own work and locks both buttons. Work in the studio, set further down,
  // locks Refresh but must still let the user leave through Done.
  model->setBusy(true);
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(done->isEnabled());
  model->setBusy(false);
  studio->setWorking(true);
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(done->isEnabled());
  studio->setWorking(false);
  // The end of studio work reloads the page by itself, so this lets that load finish; otherwise it
  // could hold Refresh back or be counted with the click below.
  ASSERT_TRUE(settle());
  EXPECT_TRUE(refresh->isEnabled());

  // A refresh reloads the page and keeps the current take.
  model->activate(2, 0, false, false);
  const int before = pages();
  QTest::mouseClick(refresh, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !model->loading(); }));
  EXPECT_EQ(pages(), before + 1);
  EXPECT_EQ(model->selectedIndex(), 2);
}

TEST_F(TimelineWindowTest, ReactsOnlyToLaterChanges) {
  openLibrary(chapterDocument(chapterA, 4));
  // Both changes are made before the window opens, so that it starts with studio work running and
  // a raised queue revision and must take them as its baseline.
  studio->setWorking(true);
  studio->raiseQueueRevision();
  openWindow();
  // What the window found when shown starts nothing beyond its first page.
  EXPECT_EQ(pages(), 1);

  // The flag is already true, so nothing changes and no page may be loaded. The reload belongs to
  // the step from working to idle.
  studio->setWorking(true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(pages(), 1);
  studio->setWorking(false);
  ASSERT_TRUE(eventually([&] { return pages() == 2; }));
  // The wait ends at the second page; settling and counting again catches a third one.
  ASSERT_TRUE(settle());
  EXPECT_EQ(pages(), 2);

  // A queue change refreshes the render states and then the page's versions.
  studio->raiseQueueRevision();
  ASSERT_TRUE(eventually([&] { return pages() == 3; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(pages(), 3);

  // A lost connection closes the model and the window.
  QSignalSpy closed(window.get(), &NativeTimelineView::closedTimeline);
  // The spy is in place before the session stops, so the count below shows that the window
  // announces its closing exactly once.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(model->closed());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(studio->keyframes().timelineOpen);
}

// ---- Sheets

class TestSheet : public QDialog {
 public:
  // The parent is the timeline view, so Qt deletes a sheet that is still open together with the
  // window. The dialog is not shown here; that is left to the code that opens sheets.
  TestSheet(std::string value, QWidget* parent) : QDialog(parent), value(std::move(value)) {}
  std::string value;
};

TEST_F(TimelineWindowTest, EverySheetCloseReloadsThePageOnce) {
  openLibrary(chapterDocument(chapterA, 4));
  openWindow();
  model->activate(1, 0, false, false);
  ASSERT_TRUE(ready());
  // A copy, so the cases below do not depend on the model's own item, as the page is reloaded
  // after each sheet closes.
  const Take take = model->selected()->take;
  auto& state = window->state();
  auto& sheets = window->sheets();

  // One row per sheet: open sets the request that should bring the sheet up, and cleared tells
  // whether closing has removed it again. The keyframe review is the odd one, as its request lives
  // in the studio's keyframe controller and not in the window's state.
  struct Case {
    TimelineSheet sheet;
    std::function<void()> open;
    std::function<bool()> cleared;
  };
  const std::vector<Case> cases{
      {TimelineSheet::editing, [&] { state.setEditing(take); }, [&] { return !state.editing(); }},
      {TimelineSheet::reviewingVoices, [&] { state.setReviewingVoices(true); }, [&] { return !state.reviewingVoices(); }},
      {TimelineSheet::revision, [&] { state.setRevision(ScriptRevisionRequest{"r1", {take.id}}); },
       [&] { return !state.revision(); }},
      {TimelineSheet::keyframe, [&] { state.setKeyframe(take); }, [&] { return !state.keyframe(); }},
      {TimelineSheet::batchKeyframes, [&] { state.setBatchKeyframes(TimelineTakeSet::make({take.id})); },
       [&] { return !state.batchKeyframes(); }},
      {TimelineSheet::musicLevel, [&] { state.setMusicLevel(TimelineTakeSet::make({take.id})); },
       [&] { return !state.musicLevel(); }},
      {TimelineSheet::subjectSwap, [&] { state.setSubjectSwap(TimelineTakeSet::make({take.id})); },
       [&] { return !state.subjectSwap(); }},
      {TimelineSheet::storyboards, [&] { state.setStoryboards(TimelineTakeSet::make({take.id})); },
       [&] { return !state.storyboards(); }},
      {TimelineSheet::audioEdit, [&] { state.setAudioEdit(TimelineTakeSet::make({take.id})); },
       [&] { return !state.audioEdit(); }},
      {TimelineSheet::keyframeReview, [&] { studio->keyframes().setTimelineKeyframeReviewRequested(true); },
       [&] { return !studio->keyframes().timelineKeyframeReviewRequested(); }},
      {TimelineSheet::renderRequest,
       [&] { state.setRenderRequest(RenderController::RenderReviewRequest{"q1", {take.id}, false}); },
       [&] { return !state.renderRequest(); }},
      {TimelineSheet::imagePreview, [&] { state.setImagePreview(KeyframePreview{"p1", "k.png", "Take 2", take.id}); },
       [&] { return !state.imagePreview(); }},
  };
  for (const auto& item : cases) {
    // Of these sheets only the render review and the take editor are in this build.
    EXPECT_EQ(sheets.available(item.sheet),
              item.sheet == TimelineSheet::renderRequest || item.sheet == TimelineSheet::editing);
    // Binding replaces the two real sheets as well, so all rows go through the same open and close
    // path with a plain dialog. The sheet kind is captured by value because the factory runs
    // later, in the second loop.
    sheets.bind(item.sheet, [sheet = item.sheet, &sheets](NativeTimelineView& view) -> QDialog* {
      return new TestSheet(sheets.identity(sheet).value_or(""), &view);
    });
    EXPECT_TRUE(sheets.available(item.sheet));
  }
  for (const auto& item : cases) {
    SCOPED_TRACE(static_cast<int>(item.sheet));
    item.open();
    // Read right after the request with no wait, so a sheet has to open synchronously.
    auto* sheet = sheets.sheet(item.sheet);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // Counted once the sheet is open, so the difference below is owed to the close alone.
    const int before = pages();
    // Closed unchanged, by the user.
    sheet->reject();
    EXPECT_TRUE(item.cleared());
    ASSERT_TRUE(eventually([&] { return pages() == before + 1 && !model->loading(); }));
    // One reload has been seen; settling before the same count is checked again shows that there
    // is no second one.
    ASSERT_TRUE(settle());
    EXPECT_EQ(pages(), before + 1);
    // Index 1 was activated before the first sheet opened, and it has to survive every reload in
    // this loop.
    EXPECT_EQ(model->selectedIndex(), 1);
    EXPECT_EQ(sheets.sheet(item.sheet), nullptr);
  }
}

TEST_F(TimelineWindowTest, NewRequestReplacesTheOpenSheet) {
  openLibrary(chapterDocument(chapterA, 4));
  openWindow();
  auto& state = window->state();
  auto& sheets = window->sheets();
  // Records the take id for each sheet the factory builds, so the list shows both how often it ran
  // and with which request.
  std::vector<std::string> built;
  sheets.bind(TimelineSheet::audioEdit, [&](NativeTimelineView& view) -> QDialog* {
    // The editor's take: the set's first id, the empty text when it has none.
    const auto& set = view.state().audioEdit();
    // A missing set and a set without ids both give the empty text, and front() is not reached on
    // an empty list.
    built.push_back(set && !set->takeIDs.empty() ? set->takeIDs.front() : std::string());
    return new TestSheet(built.back(), &view);
  });
  state.setAudioEdit(TimelineTakeSet::make({"take-2", "take-3"}));
  QPointer<QDialog> first = sheets.sheet(TimelineSheet::audioEdit);
  ASSERT_TRUE(first);
  // A set without takes is still a request, so it has to replace the open sheet and not close it.
  state.setAudioEdit(TimelineTakeSet::make({}));
  // The old sheet may be deleted or just hidden at this point; either counts as gone.
  ASSERT_TRUE(eventually([&] { return !first || !first->isVisible(); }));
  ASSERT_NE(sheets.sheet(TimelineSheet::audioEdit), nullptr);
  // If the first sheet has been deleted, its pointer is null, and the check above has already
  // shown that the current one is not.
  EXPECT_NE(sheets.sheet(TimelineSheet::audioEdit), first.data());
  EXPECT_EQ(built, (std::vector<std::string>{"take-2", ""}));
  EXPECT_TRUE(state.audioEdit());
}

TEST_F(TimelineWindowTest, RenderForTakesOutsideTheChapterOpensNothing) {
  openLibrary(chapterDocument(chapterA, 4));
  openWindow();
  window->sheets().bind(TimelineSheet::renderRequest,
                        [](NativeTimelineView& view) -> QDialog* { return new TestSheet("render", &view); });
  // Playback is started first so that the test can see render() stop it.
  model->activate(0, 0, true, false);
  ASSERT_TRUE(eventually([&] { return model->playing(); }));
  window->render({"elsewhere-1", "elsewhere-2"}, false);
  // Checked without a wait: playback stops inside the call, before it is known whether a review
  // will open.
  EXPECT_FALSE(model->playing());
  ASSERT_TRUE(settle());
  EXPECT_FALSE(window->state().renderRequest());
  EXPECT_EQ(window->sheets().sheet(TimelineSheet::renderRequest), nullptr);
  // Playback stays stopped even though the request came to nothing.
  EXPECT_FALSE(model->playing());

  // Takes of the chapter, in any order, come back in chapter order with the stage choice.
  window->render({"take-3", "take-1"}, true);
  ASSERT_TRUE(eventually([&] { return window->state().renderRequest().has_value(); }));
  // The ids went in as take-3, take-1 and must come out sorted by their place in the chapter.
  EXPECT_EQ(window->state().renderRequest()->takeIDs, (std::vector<std::string>{"take-1", "take-3"}));
  EXPECT_TRUE(window->state().renderRequest()->stage);
  EXPECT_NE(window->sheets().sheet(TimelineSheet::renderRequest), nullptr);
}

TEST_F(TimelineWindowTest, RenderOpensTheRenderReview) {
  openLibrary(chapterDocument(chapterA, 4));
  openWindow();
  window->render({"take-2"}, false);
  ASSERT_TRUE(eventually([&] { return window->sheets().sheet(TimelineSheet::renderRequest) != nullptr; }));
  // No factory is bound in this test, so the sheet must be the build's own review; the cast gives
  // null for any other dialog.
  auto* review = qobject_cast<RenderReviewSheet*>(window->sheets().sheet(TimelineSheet::renderRequest));
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->takeIDs(), (std::vector<std::string>{"take-2"}));
  const int before = pages();
  // Called through QDialog, where reject is public; as it is virtual, an override in the review
  // still runs.
  static_cast<QDialog*>(review)->reject();
  EXPECT_FALSE(window->state().renderRequest());
  ASSERT_TRUE(eventually([&] { return pages() == before + 1; }));
  ASSERT_TRUE(settle());
}

// ---- Live prompt and voice changes

TEST_F(TimelineWindowTest, LivePromptFollowsTheTakeItsPromptAndTheCast) {
  auto project = chapterDocument(chapterA, 3);
  project["shots"][0]["videoPrompt"] = "A ship at dawn";
  project["shots"][1]["videoPrompt"] = "A quiet harbour";
  openLibrary(project);
  openWindow();
  ASSERT_TRUE(eventually([&] { return window->state().livePrompt().has_value(); }));
  // Searches for the text instead of comparing the whole, so the live prompt may hold more than
  // the take's own video prompt.
  EXPECT_NE(window->state().livePrompt()->find("A ship at dawn"), std::string::npos);

  int fetches = 0;
  // A fetch shows as a change signal while the prompt is empty, because the old prompt is cleared
  // before the new one arrives. The connection is made after the first prompt is in, so the count
  // starts at 0 with the edits below.
  QObject::connect(&window->state(), &TimelineViewState::changed, [&] {
    if (!window->state().livePrompt()) ++fetches;
  });
  // Changes the stored chapter behind the window's back: load, edit, save against the revision
  // just read, then reload the page. It returns after things have settled, so the caller can
  // compare the fetch count directly.
  const auto edit = [&](const std::function<void(json&)>& change) {
    auto engine = studio->session().engine();
    LoadedChapter loaded = load(*engine, chapterA);
    change(loaded.project);
    save(*engine, loaded.project, loaded.revision);
    window->reloadPage();
    ASSERT_TRUE(eventually([&] { return !model->loading(); }));
    ASSERT_TRUE(settle());
  };
  // Another field of the current take: no new fetch.
  edit([](json& project) { project["shots"][0]["text"] = "A new line."; });
  // The reload brought a take with a new text but the same video prompt, so the prompt on show
  // remains valid.
  EXPECT_EQ(fetches, 0);
  // Its video prompt: fetched again.
  edit([](json& project) { project["shots"][0]["videoPrompt"] = "A storm at sea"; });
  EXPECT_EQ(fetches, 1);
  ASSERT_TRUE(eventually([&] { return window->state().livePrompt().has_value(); }));
  EXPECT_NE(window->state().livePrompt()->find("A storm at sea"), std::string::npos);
  // The cast changed: fetched again for the same take.
  studio->raiseCastRevision();
  ASSERT_TRUE(settle());
  // Neither the take nor its prompt changed here, so the third trigger, the cast revision, is
  // responsible for this fetch.
  EXPECT_EQ(fetches, 2);
  ASSERT_TRUE(window->state().livePrompt().has_value());
  // Another take: its own prompt.
  model->activate(1, 0, false, false);
  ASSERT_TRUE(settle());
  EXPECT_EQ(fetches, 3);
  ASSERT_TRUE(window->state().livePrompt().has_value());
  EXPECT_NE(window->state().livePrompt()->find("A quiet harbour"), std::string::npos);
}

TEST_F(TimelineWindowTest, OnlyReadyVoiceChangesWaitForReview) {
  auto project = chapterDocument(chapterA, 3);
  json items = json::array();
  // The match is exact: of these three items v-ready counts, while v-Ready differs in case and
  // v-applied is already done, which makes 1.
  for (const char* status : {"ready", "Ready", "applied"}) {
    items.push_back({{"id", std::string("v-") + status}, {"shotId", "take-0"}, {"status", status}});
  }
  project["voiceJobs"] = json::array({{{"id", "job-1"}, {"items", items}}});
  openLibrary(project);
  openWindow();
  ASSERT_TRUE(eventually([&] { return window->state().pendingVoices() == 1; }));

  // A later change of the voices counts again.
  auto engine = studio->session().engine();
  LoadedChapter loaded = load(*engine, chapterA);
  // Item 1 is v-Ready; with its status in lower case it counts beside v-ready, which makes 2.
  loaded.project["voiceJobs"][0]["items"][1]["status"] = "ready";
  save(*engine, loaded.project, loaded.revision);
  // The save went straight to the engine, so the revision is raised by hand to make the window
  // count again.
  studio->raiseVoiceRevision();
  ASSERT_TRUE(eventually([&] { return window->state().pendingVoices() == 2; }));
  // Without a connection nothing can be read: the banner hides.
  studio->setSelectedChapterID(std::nullopt);
  // The session still runs at this point; it is the selected chapter that has been cleared, and
  // the new count must fall to 0 and not stay at 2.
  studio->raiseVoiceRevision();
  ASSERT_TRUE(eventually([&] { return window->state().pendingVoices() == 0; }));
}

}  // namespace
}  // namespace vb

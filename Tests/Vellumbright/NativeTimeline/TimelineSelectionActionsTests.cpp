// The selection controls of the timeline window's track header, driven in the real window over a
// real library: the "Selection (N)" button and its menu, "Render Selected…", deletion to the
// trash with undo from the menu and the keys, the keyframe mode submenu and the stage renders.
#include "Vellumbright/NativeTimeline/TimelineSelectionActions.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TimelineWindowFixture.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using Entry = TimelineSelectionMenu::Entry;

// "take-6" is take 7.
std::string idOf(int number) { return "take-" + std::to_string(number - 1); }

// Tests open the window, choose takes by number, trigger a menu entry or send a key, and wait with
// idle() before they read the model or the stored chapter. Here events keeps names alone, without
// parameters, and each panel is answered as cancelled, so an export that reached its panel would
// show in panels yet write nothing.
class TimelineSelectionActionsTest : public test::TimelineWindowFixture {
 protected:
  void SetUp() override {
    test::TimelineWindowFixture::SetUp();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters&) {
      events.push_back(event);
    };
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(std::nullopt);
    };
    // Takes 2 and 4 have published stage scenes.
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      // Only the keys carry information, the entries behind them are empty. Takes 2 to 4 therefore
      // count as 2 of 3 with a scene, and takes 1 to 4 as 2 of 4.
      scenes.current = {{idOf(2), {}}, {idOf(4), {}}};
      return scenes;
    };
    stageReads.basis = [](NativeEngine&, const std::string&) { return std::set<std::string>(); };
  }

  // The sink, the consent key and the editor factory all live outside the fixture and would reach
  // the next test, so they are cleared even when a test never installed the factory.
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    TimelineAudioFactory::clear();
    test::TimelineWindowFixture::TearDown();
  }

  // Chapter A of `count` takes, takes 3 and 6 locked and take 2 on its own "firstLast" mode, in
  // the window on its first page with the stage scenes read.
  void open(int count = 10) {
    json chapter = test::chapterDocument(chapterA, count);
    // Take numbers start at 1 and the array at 0, hence the minus one. The guard keeps a short
    // chapter from growing: with 5 takes only take 3 is locked, and take 6 is skipped.
    for (int locked : {3, 6}) {
      if (count >= locked) chapter["shots"][locked - 1]["renderLocked"] = true;
    }
    if (count >= 2) chapter["shots"][1]["frameMode"] = "firstLast";
    openLibrary(chapter);
    ASSERT_TRUE(test::tasks::finish(studio->takeWindow().refreshStageScenes()).value);
    openWindow();
    // Qt delivers shortcuts such as Ctrl+Z to the active window, so the key tests depend on this
    // wait.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  TimelineSelectionMenu& menu() const { return window->selectionMenu(); }
  QAction* entry(Entry which) const { return menu().action(which); }
  std::string label(Entry which) const { return entry(which)->text().toStdString(); }
  QToolButton* selectionButton() const { return find<QToolButton>(TimelineSelectionActions::menuButtonID); }
  QPushButton* renderSelected() const { return find<QPushButton>(TimelineSelectionActions::renderSelectedID); }
  TimelineTakeOperations& operations() const { return window->operations(); }
  // The model keeps its selection in a set of strings, so this order is that of the text, not of
  // the page: "take-10" would come before "take-2". The ids compared in these tests have one
  // digit, where both orders agree.
  std::vector<std::string> selected() const {
    return std::vector<std::string>(model->selection().begin(), model->selection().end());
  }
  std::size_t trashed() { return trashedTakes(*studio->session().engine(), chapterA).size(); }
  // Waits for the model to be neither busy nor loading, and settles the remaining work only when
  // that wait succeeded. Checks on messages, trash and page items belong after it, since the
  // operations go on after the trigger returns.
  bool idle() { return eventually([&] { return !model->busy() && !model->loading(); }) && settle(); }

  // Takes `first` to `last` chosen with a click and a Shift-click, as on the track.
  void choose(int first, int last) {
    // Operations take indexes on the page, so choose(2, 4) clicks index 1 and Shift-clicks index
    // 3, which gives three takes. The plain click replaces any earlier selection, so a test can
    // call this again without clearing first.
    operations().select(first - 1, {});
    operations().select(last - 1, Qt::ShiftModifier);
  }

  // Binds a stand-in to `sheet` and returns how many times it opened.
  std::shared_ptr<int> stub(TimelineSheet sheet) {
    // The bound function outlives this call, so it shares the counter with the test instead of
    // pointing at a local.
    auto opened = std::make_shared<int>(0);
    window->sheets().bind(sheet, [opened](NativeTimelineView& view) -> QDialog* {
      ++*opened;
      return new QDialog(&view);
    });
    return opened;
  }

  // A take audio editor that is only a widget, for the entries that need one.
  struct TimelineAudioFactory {
    // The factory is set on the editor class, not on one window, so one call serves every window a
    // test opens until clear() runs.
    static void install() {
      TimelineTakeAudioEditor::setEditorFactory([](StudioModel&, const std::string&, const KeyframeTakeNavigation&) {
        return TimelineTakeEditorPane{new QWidget, {}};
      });
    }
    static void clear() { TimelineTakeAudioEditor::setEditorFactory({}); }
  };

  std::vector<std::string> events;
  std::vector<FilePanel> panels;
};

// Walks the labels through a selection of three and then through no selection, where each entry
// turns to the current take. Both cases share one window, so the second has to clear what the
// first one chose.
TEST_F(TimelineSelectionActionsTest, TheHeaderButtonCountsTheSelectionAndOpensTheMenu) {
  open();
  ASSERT_TRUE(selectionButton());
  ASSERT_TRUE(renderSelected());
  EXPECT_EQ(selectionButton()->menu(), menu().menu());
  EXPECT_EQ(selectionButton()->text().toStdString(), "Selection (0)");
  // The row reads: the menu, "Render Selected…", then the paging controls.
  auto* previous = find<QPushButton>(TimelineNavigationBar::previousID);
  // Positions are mapped to the window because a widget's own x counts from its parent, and the
  // three buttons need not share one.
  const auto x = [](QWidget* widget) { return widget->mapTo(widget->window(), QPoint(0, 0)).x(); };
  EXPECT_LT(x(selectionButton()), x(renderSelected()));
  EXPECT_LT(x(renderSelected()), x(previous));

  struct Case {
    std::string name;
    std::function<void()> choose;
    std::string button;
    std::map<Entry, std::string> labels;
  };
  // Three takes are selected, but take 3 is locked, so the keyframe mode counts 2 while the other
  // batch entries count 3. The stage entry counts 2 of 3 because only takes 2 and 4 have scenes.
  const std::vector<Case> cases = {
      {"takes 2 to 4", [&] { choose(2, 4); }, "Selection (3)",
       {{Entry::deleteTakes, "Delete Selected Takes (3)"},
        {Entry::lowerMusic, "Lower the Music (3 Takes)…"},
        {Entry::batchKeyframes, "Batch Keyframe Changes (3 Takes)…"},
        {Entry::regenerateStoryboards, "Regenerate Storyboards (3 Takes)…"},
        {Entry::keyframeMode, "Keyframe Mode (2 Takes)"},
        {Entry::renderFromStage, "Render from Stage Scenes (2 of 3 Takes)…"}}},
      {"nothing chosen, take 5 current", [&] { entry(Entry::clearSelection)->trigger(); model->activate(4, 0, false, false); },
       "Selection (0)",
       {{Entry::deleteTakes, "Delete This Take"},
        {Entry::lowerMusic, "Lower the Music in This Take…"},
        {Entry::batchKeyframes, "Batch Keyframe Changes for This Take…"},
        {Entry::regenerateStoryboards, "Regenerate Storyboard for This Take…"},
        {Entry::keyframeMode, "Keyframe Mode for This Take"},
        {Entry::renderFromStage, "Render This Take from Its Stage Scene…"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.choose();
    EXPECT_EQ(selectionButton()->text().toStdString(), c.button);
    for (const auto& [which, text] : c.labels) EXPECT_EQ(label(which), text) << which;
  }

  // A click on the button shows the menu.
  bool shown = false;
  // The click does not return while the menu is open. The check is therefore queued beforehand and
  // runs in the menu's own event loop, and closing the popup there is what lets the click return.
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    shown = popup == menu().menu();
    if (popup) popup->close();
  });
  QTest::mouseClick(selectionButton(), Qt::LeftButton);
  EXPECT_TRUE(shown);
}

// Each sheet is opened, rejected and opened again. Rejecting has to empty the request in the
// window state, and the second request has to carry a new id although its takes are the same, so
// the two openings can be told apart.
TEST_F(TimelineSelectionActionsTest, EveryClickOpensItsSheetAgainWithANewRequestInPageOrder) {
  open();
  struct Case {
    Entry entry;
    TimelineSheet sheet;
    std::function<std::optional<TimelineTakeSet>()> field;
  };
  auto& state = window->state();
  const std::vector<Case> cases = {
      {Entry::lowerMusic, TimelineSheet::musicLevel, [&] { return state.musicLevel(); }},
      {Entry::batchKeyframes, TimelineSheet::batchKeyframes, [&] { return state.batchKeyframes(); }},
      {Entry::regenerateStoryboards, TimelineSheet::storyboards, [&] { return state.storyboards(); }},
  };
  // Chosen from the last: the requests still follow the page.
  operations().select(3, {});
  // Takes 4, 2 and 3 are chosen in this order, by index 3, 1 and 2. The requests must list them as
  // 2, 3, 4.
  operations().select(1, Qt::ControlModifier);
  operations().select(2, Qt::ControlModifier);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto opened = stub(c.sheet);
    entry(c.entry)->trigger();
    const auto first = c.field();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->takeIDs, (std::vector<std::string>{idOf(2), idOf(3), idOf(4)}));
    ASSERT_TRUE(window->sheets().sheet(c.sheet));
    window->sheets().sheet(c.sheet)->reject();
    EXPECT_FALSE(c.field());
    entry(c.entry)->trigger();
    const auto second = c.field();
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(second->takeIDs, first->takeIDs);
    EXPECT_EQ(*opened, 2);
    window->sheets().sheet(c.sheet)->reject();
    ASSERT_TRUE(idle());
  }
}

// Goes through a refused deletion, a successful one and its undo in one window, so the state of
// the undo entry is seen before, between and after.
TEST_F(TimelineSelectionActionsTest, DeletingThreeTakesTrashesThemAndUndoSelectsThemAgain) {
  open();
  // Nothing to undo yet.
  EXPECT_FALSE(entry(Entry::undoDelete)->isEnabled());
  // A locked take among them: the engine refuses and nothing moves.
  choose(2, 4);
  // open() locked take 3, which lies inside takes 2 to 4. One locked take refuses the whole batch,
  // so takes 2 and 4 stay as well and no batch is recorded for undo.
  entry(Entry::deleteTakes)->trigger();
  ASSERT_TRUE(idle());
  EXPECT_EQ(model->message(), "Unlock take 3 before deleting.");
  EXPECT_EQ(trashed(), 0u);
  EXPECT_EQ(model->items().size(), 10u);
  EXPECT_FALSE(entry(Entry::undoDelete)->isEnabled());

  choose(7, 9);
  // Takes 7 to 9 avoid the locked takes 3 and 6, so this batch goes through and the page drops
  // from 10 to 7 takes.
  entry(Entry::deleteTakes)->trigger();
  ASSERT_TRUE(idle());
  EXPECT_EQ(trashed(), 3u);
  EXPECT_EQ(model->items().size(), 7u);
  EXPECT_EQ(model->message(),
            "Deleted 3 takes. Choose Undo Delete (Ctrl+Z) to restore them, or find them in the Trash.");
  EXPECT_EQ(selectionButton()->text().toStdString(), "Selection (0)");
  EXPECT_EQ(events.back(), "delete_timeline_takes");
  ASSERT_TRUE(entry(Entry::undoDelete)->isEnabled());

  // Ctrl+Z with the menu closed.
  window->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(idle());
  EXPECT_EQ(model->message(), "Restored 3 takes.");
  // The deletion had emptied the selection, so these ids can only come from the undo.
  EXPECT_EQ(selected(), (std::vector<std::string>{idOf(7), idOf(8), idOf(9)}));
  EXPECT_EQ(model->items().size(), 10u);
  EXPECT_EQ(trashed(), 0u);
  EXPECT_EQ(events.back(), "undo_delete_timeline_takes");
  // Every batch undone.
  EXPECT_FALSE(entry(Entry::undoDelete)->isEnabled());
}

// Checks two limits on the keys: a deletion that is still running blocks further ones, and a
// focused text field keeps Delete, Backspace and Ctrl+Z for itself.
TEST_F(TimelineSelectionActionsTest, KeysDoNothingWhileADeletionRunsAndStayWithTheTakeNumberField) {
  open();
  // Index 6 is take 7, which is not locked. Nothing is selected, so Delete falls back to this
  // current take.
  model->activate(6, 0, false, false);
  window->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Delete);
  // The first deletion is still under way: neither key starts another.
  ASSERT_TRUE(model->busy());
  // No wait comes between the first key and these checks, so the first deletion is still pending
  // while the next two keys arrive. A second deletion would show as a second batch or a second
  // take in the trash.
  EXPECT_FALSE(entry(Entry::deleteTakes)->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_Delete);
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  ASSERT_TRUE(idle());
  EXPECT_EQ(operations().deletedBatches().size(), 1u);
  EXPECT_EQ(trashed(), 1u);
  EXPECT_EQ(model->items().size(), 9u);

  // In the "Take #" field the keys edit the text.
  auto* field = find<QLineEdit>(TimelineNavigationBar::fieldID);
  field->setFocus();
  // Backspace at the end turns "123" into "12", and Delete with the cursor at 0 then leaves "2".
  QTest::keyClicks(field, "123");
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(field->text().toStdString(), "12");
  field->setCursorPosition(0);
  QTest::keyClick(field, Qt::Key_Delete);
  EXPECT_EQ(field->text().toStdString(), "2");
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
  // Lets anything the keys may have queued start before idle() waits for it. The batch and the
  // trashed take must still be there, which shows that Ctrl+Z did not undo the deletion.
  test::processPendingEvents();
  ASSERT_TRUE(idle());
  EXPECT_EQ(operations().deletedBatches().size(), 1u);
  EXPECT_EQ(trashed(), 1u);
  EXPECT_EQ(model->items().size(), 9u);
}

TEST_F(TimelineSelectionActionsTest, KeyframeModeActsOnUnlockedTargetsAndReloadsOnceAfterAChange) {
  open();
  // Take 2 (its own "firstLast") and the locked take 3.
  choose(2, 3);
  // Two takes are selected and one of them is locked, so the count is 1. The label keeps its
  // plural at that number.
  EXPECT_EQ(label(Entry::keyframeMode), "Keyframe Mode (1 Takes)");
  ASSERT_TRUE(entry(Entry::keyframeMode)->isEnabled());
  QMenu* modes = entry(Entry::keyframeMode)->menu();
  ASSERT_TRUE(modes);
  // The submenu is never popped up here, so the signal that showing it would send is emitted by
  // hand before its items are read.
  emit modes->aboutToShow();
  std::map<std::string, bool> ticks;
  QAction* opening = nullptr;
  for (QAction* item : modes->actions()) {
    ticks[item->text().toStdString()] = item->isChecked();
    if (item->text() == "Opening Frame") opening = item;
  }
  // The unlocked take's own framing is the one the items show.
  EXPECT_EQ(ticks, (std::map<std::string, bool>{{"Follow Scene", false}, {"Opening Frame", false},
                                                 {"First + Last Frames", true}}));

  ASSERT_TRUE(opening);
  // The count is read before the trigger. The wait ends at the first growth, and idle() then lets
  // any further reload finish, so the exact check for one more would catch a second.
  const int before = pages();
  opening->trigger();
  ASSERT_TRUE(eventually([&] { return pages() > before; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(pages(), before + 1);
  // Read from the engine, not from the page. Index 1 is take 2, whose "firstLast" becomes
  // "single"; index 2 is the locked take 3, which had no mode of its own and must not gain one.
  const json shots = vb::load(*studio->session().engine(), chapterA).project["shots"];
  EXPECT_EQ(shots[1]["frameMode"], "single");
  EXPECT_FALSE(shots[2].contains("frameMode")) << "the locked take is left as it is";

  // Every target locked: the submenu is off.
  operations().select(2, {});
  // Indexes 2 and 5 are takes 3 and 6, the two that open() locked.
  operations().select(5, Qt::ControlModifier);
  EXPECT_EQ(label(Entry::keyframeMode), "Keyframe Mode (0 Takes)");
  EXPECT_FALSE(entry(Entry::keyframeMode)->isEnabled());
}

// Both ways into the render review share one stubbed sheet and differ in what the request holds:
// the stage entry narrows the selection to takes with a scene, the header button passes it on
// whole.
TEST_F(TimelineSelectionActionsTest, StageRendersAndRenderSelectedOpenTheRenderReview) {
  open();
  const auto opened = stub(TimelineSheet::renderRequest);
  choose(1, 4);
  EXPECT_EQ(label(Entry::renderFromStage), "Render from Stage Scenes (2 of 4 Takes)…");
  entry(Entry::renderFromStage)->trigger();
  // The request appears some time after the trigger, so the state is polled before its takes are
  // read.
  ASSERT_TRUE(eventually([&] { return window->state().renderRequest().has_value(); }));
  EXPECT_EQ(window->state().renderRequest()->takeIDs, (std::vector<std::string>{idOf(2), idOf(4)}));
  EXPECT_TRUE(window->state().renderRequest()->stage);
  EXPECT_EQ(*opened, 1);
  window->sheets().sheet(TimelineSheet::renderRequest)->reject();
  ASSERT_TRUE(idle());

  // "Render Selected…" takes the whole selection, not from stage.
  choose(3, 5);
  // Take 3 is locked and still appears in the request below, so a lock neither disables this
  // button nor shortens its list.
  ASSERT_TRUE(renderSelected()->isEnabled());
  QTest::mouseClick(renderSelected(), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return window->state().renderRequest().has_value(); }));
  EXPECT_EQ(window->state().renderRequest()->takeIDs, (std::vector<std::string>{idOf(3), idOf(4), idOf(5)}));
  EXPECT_FALSE(window->state().renderRequest()->stage);
  EXPECT_EQ(events.back(), "open_render_selected_dialog");
  window->sheets().sheet(TimelineSheet::renderRequest)->reject();
  ASSERT_TRUE(idle());

  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"nothing selected", [&] { model->setSelection({}); }, [&] { choose(3, 5); }},
      {"the model busy", [&] { model->setBusy(true); }, [&] { model->setBusy(false); }},
      {"the studio working", [&] { studio->setWorking(true); }, [&] { studio->setWorking(false); }},
  };
  // Each case switches one condition off, expects the button to go off, then puts it back. The
  // last check of a round proves the button is on again, so the next case cannot pass because of
  // the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_FALSE(renderSelected()->isEnabled());
    c.undo();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(renderSelected()->isEnabled());
  }
  // Not connected: the window goes, the button is off.
  studio->session().stop();
  // The connection state follows the stop with a delay, so it is waited for before the button is
  // read.
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  EXPECT_FALSE(renderSelected()->isEnabled());
}

TEST_F(TimelineSelectionActionsTest, EntriesWhoseSheetIsNotInStayOff) {
  open(5);
  model->activate(1, 0, false, false);
  KeyframeBatchItem item;
  item.id = idOf(2);
  item.number = 2;
  item.status = "ready";
  // The review entry needs a keyframe batch besides its sheet. With a ready item for take 2 in
  // place, the missing sheet is the one thing that keeps it off.
  studio->keyframes().setKeyframeBatch(KeyframeBatch{"Brighter skies", {item}});
  const std::vector<std::pair<Entry, TimelineSheet>> entries = {
      {Entry::lowerMusic, TimelineSheet::musicLevel},
      {Entry::batchKeyframes, TimelineSheet::batchKeyframes},
      {Entry::regenerateStoryboards, TimelineSheet::storyboards},
      {Entry::reviewKeyframes, TimelineSheet::keyframeReview},
  };
  for (const auto& [which, sheet] : entries) {
    SCOPED_TRACE(which);
    EXPECT_FALSE(entry(which)->isEnabled());
    stub(sheet);
    EXPECT_TRUE(entry(which)->isEnabled());
  }

  // Without a take audio editor both audio entries stay off.
  EXPECT_FALSE(entry(Entry::editAudio)->isEnabled());
  QMenu clip;
  // Index 1 is take 2, the same take that is current in the window, so both audio entries are
  // asked about one take.
  fillClipMenu(&clip, *window, model->items()[1].take);
  QAction* clipEdit = nullptr;
  // Looked up by object name, so the check does not depend on the wording of the entry.
  for (QAction* action : clip.actions()) {
    if (action->objectName() == clipAudioEditID) clipEdit = action;
  }
  ASSERT_TRUE(clipEdit);
  EXPECT_FALSE(clipEdit->isEnabled());
}

TEST_F(TimelineSelectionActionsTest, EditThisTakesAudioIsOffOnceTwoTakesAreSelected) {
  TimelineAudioFactory::install();
  open(5);
  model->activate(1, 0, false, false);
  EXPECT_TRUE(entry(Entry::editAudio)->isEnabled());
  // Index 1 is the take that is already current. One selected take keeps the entry on, just as an
  // empty selection does, and the second one chosen below turns it off while the label stays the
  // same.
  operations().select(1, {});
  EXPECT_TRUE(entry(Entry::editAudio)->isEnabled());
  operations().select(2, Qt::ControlModifier);
  EXPECT_FALSE(entry(Entry::editAudio)->isEnabled());
  EXPECT_EQ(label(Entry::editAudio), "Edit This Take’s Audio…");
}

TEST_F(TimelineSelectionActionsTest, ExportingAPageWithAnUnrenderedTakeAsksForNoFolder) {
  json chapter = test::chapterDocument(chapterA, 3);
  // Takes 1 and 3 have a completed render and take 2 has none. Both files are written below, so
  // take 2 is the only reason for the refusal.
  chapter["renderJobs"] = json::array({{{"id", "r1"}, {"shotId", idOf(1)}, {"status", "completed"}, {"file", "r1.mp4"}},
                                       {{"id", "r3"}, {"shotId", idOf(3)}, {"status", "completed"}, {"file", "r3.mp4"}}});
  openLibrary(chapter);
  media("r1.mp4");
  media("r3.mp4");
  openWindow();
  ASSERT_TRUE(entry(Entry::exportAll)->isEnabled());
  entry(Entry::exportAll)->trigger();
  ASSERT_TRUE(idle());
  EXPECT_EQ(model->message(), "Every selected take must have a rendered video before export.");
  EXPECT_TRUE(panels.empty());
  // The event is recorded although the export is refused, so it marks the request and not its
  // success.
  EXPECT_EQ(events.back(), "open_export_selected_videos_dialog");
}

// As a new user would: click a clip, Shift-click another, open the selection menu from its
// button and choose Delete; the three clips leave the strip. Ctrl+Z brings them back, selected.
TEST_F(TimelineSelectionActionsTest, ShiftClickedClipsDeletedFromTheMenuComeBackWithCtrlZ) {
  open();
  auto* strip = window->findChild<TimelineTrack*>()->stripView()->strip();
  const auto clips = strip->clipButtons();
  ASSERT_EQ(clips.size(), 10);
  // Clips 6 and 8 are takes 7 and 9, and the Shift-click adds take 8 between them.
  QTest::mouseClick(clips[6], Qt::LeftButton);
  QTest::mouseClick(clips[8], Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(selectionButton()->text().toStdString(), "Selection (3)");

  bool chosen = false;
  // Queued before the click for the same reason as in the header test: the click blocks until the
  // popup is gone.
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!popup) return;
    QAction* remove = entry(Entry::deleteTakes);
    // Set only when the entry has the expected text and is enabled. Otherwise the popup is closed
    // below and the assertion on this flag ends the test, rather than leaving it stuck in the open
    // menu.
    if (remove->text() == "Delete Selected Takes (3)" && remove->isEnabled()) {
      chosen = true;
      QTest::mouseClick(popup, Qt::LeftButton, {}, popup->actionGeometry(remove).center());
    }
    if (popup->isVisible()) popup->close();
  });
  QTest::mouseClick(selectionButton(), Qt::LeftButton);
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(idle());
  // The buttons are fetched again because the list taken before the deletion no longer matches the
  // strip. The strip may follow the model a little later, hence the wait.
  ASSERT_TRUE(eventually([&] { return strip->clipButtons().size() == 7; }));
  EXPECT_EQ(trashed(), 3u);

  // The offscreen platform leaves the closed popup as the application's active window; a
  // desktop gives the timeline back its activation.
  QApplication::setActiveWindow(window.get());
  ASSERT_EQ(QApplication::activeWindow(), window.get());
  window->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(idle());
  ASSERT_TRUE(eventually([&] { return strip->clipButtons().size() == 10; }));
  EXPECT_EQ(selected(), (std::vector<std::string>{idOf(7), idOf(8), idOf(9)}));
  EXPECT_EQ(selectionButton()->text().toStdString(), "Selection (3)");
}

}  // namespace
}  // namespace vb

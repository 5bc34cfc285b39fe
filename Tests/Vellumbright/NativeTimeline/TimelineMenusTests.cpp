/*
 * Drives the timeline's take menus through real Qt widgets and checks which takes an entry acts
 * on, how it is labelled and enabled, and what it requests, records or exports. A test usually
 * calls open, changes the selection through operations, triggers an entry, then reads requested,
 * model and the recorded events. The clip menu tests reuse that setup, and the last test builds a
 * whole timeline view instead. Deletes, exports and reloads finish on the event loop, so their
 * results are polled with eventually. Selection calls take zero-based positions, while idOf and
 * the labels count takes from 1.
 */
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "TimelineOperationsSupport.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::idOf;
using test::tasks::finish;
using Entry = TimelineSelectionMenu::Entry;

// One call from a menu to its host, kept so that a test can compare it with the entry it
// triggered. Only the render handler passes on a stage value; the others store false.
struct Requested {
  std::string kind;
  std::vector<std::string> takeIDs;
  bool stage = false;
};

// Holds the window and the log of requests. A test must call open before entry, label or enabled,
// because these go through menu, which is null until then.
class TimelineMenusTest : public test::TimelineOperationsFixture {
 protected:
  void SetUp() override {
    // Take 2 has a published stage scene.
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      // Only take 2 is listed, so the stage entry can act on that take alone. This is where the "1
      // of 3 Takes" and "0 of 1 Takes" labels come from.
      scenes.current = {{idOf(2), {}}};
      return scenes;
    };
    stageReads.basis = [](NativeEngine&, const std::string&) { return std::set<std::string>(); };
    // The stage reads are set before the base SetUp runs, so anything it starts finds them in
    // place.
    TimelineOperationsFixture::SetUp();
  }

  void TearDown() override {
    // The window goes before the base fixture is torn down, because the menu was built with both
    // the window and the fixture's studio and operations. Resetting is harmless in a test that
    // never called open, since the pointer is then null.
    window.reset();
    TimelineOperationsFixture::TearDown();
  }

  // Chapter A of `count` takes, take 3 locked, in a window that holds the menu's actions and
  // the "Take #" field.
  void open(int count = 10) {
    library(count, [](json& chapter) {
      // The size check matters for open(0): indexing position 2 of an empty JSON array would fill
      // it up with null entries, and the page would no longer be empty.
      if (chapter["shots"].size() > 2) chapter["shots"][2]["renderLocked"] = true;
    });
    // Stage scenes are read and outstanding calls settled before the menu is built, so a test
    // starts from a quiet state in which take 2 already has its scene.
    ASSERT_TRUE(finish(studio->takeWindow().refreshStageScenes()).value);
    ASSERT_TRUE(settleShortCalls());
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    field = new QLineEdit(window.get());
    field->setObjectName("take_number_field");
    layout->addWidget(field);
    TimelineMenuRequests requests;
    // Builds a handler that logs its kind and the ids it receives. The handler holds copies of
    // this and of a pointer to a string literal, so it stays valid after open returns.
    const auto keep = [this](const char* kind) {
      return [this, kind](std::vector<std::string> ids) { requested.push_back({kind, std::move(ids), false}); };
    };
    // The editor request passes a whole take rather than a list of ids; only the id is kept, so it
    // compares like the other requests.
    requests.edit = [this](const Take& take) { requested.push_back({"edit", {take.id}, false}); };
    requests.revise = keep("revise");
    requests.subjectSwap = keep("subjectSwap");
    requests.musicLevel = keep("musicLevel");
    requests.audioEdit = keep("audioEdit");
    requests.batchKeyframes = keep("batchKeyframes");
    requests.storyboards = keep("storyboards");
    requests.render = [this](std::vector<std::string> ids, bool stage) {
      requested.push_back({"render", std::move(ids), stage});
    };
    menu = new TimelineSelectionMenu(*studio, *operations, requests, window.get());
    window->show();
    window->activateWindow();
    // Qt matches shortcuts only in the active window, so the key tests would see nothing happen if
    // they started before activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  QAction* entry(Entry which) const { return menu->action(which); }
  std::string label(Entry which) const { return entry(which)->text().toStdString(); }
  bool enabled(Entry which) const { return entry(which)->isEnabled(); }

  std::unique_ptr<QWidget> window;
  QLineEdit* field = nullptr;
  TimelineSelectionMenu* menu = nullptr;  // a child of the take operations
  std::vector<Requested> requested;
};

TEST_F(TimelineMenusTest, LabelsAndEnablingFollowTheSelection) {
  open();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::map<Entry, std::string> labels;
    std::set<Entry> disabled;
    // Entries that must be enabled. An entry named in neither this set nor disabled is not
    // checked, so a new rule needs its entry added to one of them.
    std::set<Entry> enabledToo;
  };
  // Without a selection the entries act on the current take and say "This Take". With one they
  // show a count, which can differ by entry: for takes 1 to 3, delete counts 3, keyframe mode
  // leaves out locked take 3 and counts 2, and the stage entry finds one scene. A count of 0
  // disables the entry, as the last case shows.
  const std::vector<Case> cases = {
      {"nothing selected, a current take",
       [&] { model->setSelection({}); },
       {{Entry::selectThese, "Select These 10"},
        {Entry::deleteTakes, "Delete This Take"},
        {Entry::revise, "Revise This Take with a Model…"},
        {Entry::revisionProgress, "Review Script Changes…"},
        {Entry::muteVideoAudio, "Mute Video Audio on This Take"},
        {Entry::keyframeMode, "Keyframe Mode for This Take"},
        {Entry::renderFromStage, "Render This Take from Its Stage Scene…"}},
       {Entry::markReviewed, Entry::exportSelected, Entry::undoDelete, Entry::renderFromStage, Entry::reviewKeyframes},
       {Entry::editScript, Entry::editAudio, Entry::deleteTakes, Entry::keyframeMode, Entry::exportAll}},
      {"takes 1 to 3 selected, take 3 locked",
       [&] {
         // The plain selection at position 0 is the anchor, and Shift at position 2 extends it
         // over takes 1, 2 and 3.
         operations->select(0, {});
         operations->select(2, Qt::ShiftModifier);
       },
       {{Entry::deleteTakes, "Delete Selected Takes (3)"},
        {Entry::revise, "Revise Selected Takes with a Model (3)…"},
        {Entry::subjectSwap, "Change Character or Object (3 Takes)…"},
        {Entry::lowerMusic, "Lower the Music (3 Takes)…"},
        {Entry::keyframeMode, "Keyframe Mode (2 Takes)"},
        {Entry::renderFromStage, "Render from Stage Scenes (1 of 3 Takes)…"},
        {Entry::regenerateStoryboards, "Regenerate Storyboards (3 Takes)…"}},
       {Entry::editScript, Entry::editAudio, Entry::undoDelete},
       {Entry::markReviewed, Entry::exportSelected, Entry::renderFromStage, Entry::deleteTakes}},
      {"only the locked take selected",
       [&] { operations->select(2, {}); },
       {{Entry::keyframeMode, "Keyframe Mode (0 Takes)"},
        {Entry::renderFromStage, "Render from Stage Scenes (0 of 1 Takes)…"}},
       {Entry::keyframeMode, Entry::renderFromStage},
       {Entry::editScript, Entry::editAudio}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one page and run in order, so each prepare has to replace the selection left
    // by the case before it.
    c.prepare();
    for (const auto& [which, text] : c.labels) EXPECT_EQ(label(which), text) << which;
    for (Entry which : c.disabled) EXPECT_FALSE(enabled(which)) << which;
    for (Entry which : c.enabledToo) EXPECT_TRUE(enabled(which)) << which;
  }

  // Stage targets go to the render review in target order, stage true.
  operations->select(0, {});
  operations->select(2, Qt::ShiftModifier);
  // Three takes are selected but only take 2 has a scene, so the request must carry that one id
  // and not the whole selection.
  entry(Entry::renderFromStage)->trigger();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].kind, "render");
  EXPECT_EQ(requested[0].takeIDs, std::vector<std::string>{idOf(2)});
  EXPECT_TRUE(requested[0].stage);
  EXPECT_EQ(events.back().event, "open_render_video_dialog");
  EXPECT_EQ(events.back().text("control_id"), "c_70f7874f033abed2");
  EXPECT_EQ(events.back().text("view_name"), "native_timeline_view");

  // Requests carry the targets; entry 1 selects the page and entry 2 clears it.
  entry(Entry::subjectSwap)->trigger();
  EXPECT_EQ(requested.back().takeIDs, (std::vector<std::string>{idOf(1), idOf(2), idOf(3)}));
  entry(Entry::clearSelection)->trigger();
  EXPECT_TRUE(model->selection().empty());
  // Clearing the selection leaves take 3 current, because position 2 was the last one selected.
  // The audio entry therefore falls back to take 3.
  entry(Entry::editAudio)->trigger();
  EXPECT_EQ(requested.back().kind, "audioEdit");
  EXPECT_EQ(requested.back().takeIDs, std::vector<std::string>{idOf(3)});
  entry(Entry::selectThese)->trigger();
  EXPECT_EQ(model->selection().size(), 10u);

  // Entry 5 shows the take in the studio's detail pane before the editor opens.
  operations->select(4, {});
  // Position 4 is take 5. The request and the studio's selection are both read straight after the
  // trigger, without waiting, so the entry has to set them before it returns.
  entry(Entry::editScript)->trigger();
  EXPECT_EQ(requested.back().kind, "edit");
  EXPECT_EQ(studio->selectedTakeID(), idOf(5));
  ASSERT_TRUE(studio->selectedTakeSnapshot());
  EXPECT_EQ(studio->selectedTakeSnapshot()->id, idOf(5));
  EXPECT_EQ(studio->detailFocus().kind, StudioModel::DetailFocus::Kind::take);
}

// With no takes there is no current take to fall back on, so entries that act on a take are
// disabled. Selecting the page and clearing the selection stay enabled, even though the first
// would select 0 takes.
TEST_F(TimelineMenusTest, AnEmptyPageDisablesEverythingThatNeedsATake) {
  open(0);
  EXPECT_EQ(label(Entry::selectThese), "Select These 0");
  // Walks the entries by their enum values, so the check covers whatever is declared between these
  // two names. Reordering the enum changes what is tested. The two entries skipped below are left
  // unchecked here.
  for (int which = Entry::markReviewed; which <= Entry::undoDelete; ++which) {
    const auto e = static_cast<Entry>(which);
    if (e == Entry::revisionProgress || e == Entry::openInStage) continue;
    EXPECT_FALSE(enabled(e)) << which;
  }
  EXPECT_FALSE(enabled(Entry::exportAll));
  EXPECT_TRUE(enabled(Entry::selectThese));
  EXPECT_TRUE(enabled(Entry::clearSelection));
}

// Goes through three states: no batch, a batch without items, and a batch with one ready item.
// Only the last enables the entry.
TEST_F(TimelineMenusTest, ReviewKeyframeChangesWaitsForAFinishedBatchAndNeedsNoEngine) {
  open();
  EXPECT_FALSE(enabled(Entry::reviewKeyframes));
  studio->keyframes().setKeyframeBatch(KeyframeBatch{"Brighter skies", {}});
  EXPECT_FALSE(enabled(Entry::reviewKeyframes)) << "a batch with no items has nothing to review";
  KeyframeBatchItem item;
  item.id = idOf(2);
  item.number = 2;
  item.status = "ready";
  studio->keyframes().setKeyframeBatch(KeyframeBatch{"Brighter skies", {item}});
  // The session is stopped before the entry is triggered, so it has to work from the batch the
  // studio already holds.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  ASSERT_TRUE(enabled(Entry::reviewKeyframes));
  // The flag is read before the trigger as well, so the later check shows that this entry set it.
  EXPECT_FALSE(studio->keyframes().timelineKeyframeReviewRequested());
  entry(Entry::reviewKeyframes)->trigger();
  EXPECT_TRUE(studio->keyframes().timelineKeyframeReviewRequested());
  EXPECT_EQ(events.back().event, "open_render_keyframe_dialog");
  EXPECT_EQ(events.back().text("control_id"), "c_341c02750b475b18");
}

TEST_F(TimelineMenusTest, AVideoAudioSwitchHoldsTheAudioEntriesUntilItsBatchEndsThenReloads) {
  open();
  operations->select(4, {});
  // The identifier of the current page load, taken before the switch. A different one afterwards
  // shows that the page was loaded again.
  const QUuid page = model->pageRequest();
  entry(Entry::muteVideoAudio)->trigger();
  EXPECT_EQ(studio->audio().backgroundAudioJob(), "Removing background audio…");
  // These checks follow the trigger without letting the event loop run, so the job is still
  // pending and the five entries that change audio must already be held.
  for (Entry which : {Entry::muteVideoAudio, Entry::unmuteVideoAudio, Entry::removeMusic, Entry::restoreMusic,
                      Entry::lowerMusic}) {
    EXPECT_FALSE(enabled(which)) << which;
  }
  // Waits for both the job and the page load, since either may still be running when the other is
  // done.
  ASSERT_TRUE(eventually([&] { return !studio->audio().backgroundAudioJob() && !model->loading(); }));
  EXPECT_NE(model->pageRequest(), page);
  EXPECT_TRUE(enabled(Entry::muteVideoAudio));
  EXPECT_TRUE(enabled(Entry::lowerMusic));
}

// Keys are sent to the window with no menu open, so the actions' shortcuts have to work by
// themselves. The three parts share one history of deleted batches, and the later counts depend on
// the earlier steps.
TEST_F(TimelineMenusTest, DeleteKeysAndUndoWorkWithTheMenuClosedButNotInATextFieldOrWhileBusy) {
  open();
  operations->select(3, {});
  window->setFocus();
  // Position 3 is take 4. Once it is gone, take 5 becomes current and keeps its number, so the
  // Delete key below removes take 5 and leaves take 6 current.
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  ASSERT_TRUE(eventually([&] { return operations->deletedBatches().size() == 1 && !model->busy(); }));
  EXPECT_EQ(currentNumber(), 5);
  QTest::keyClick(window.get(), Qt::Key_Delete);
  ASSERT_TRUE(eventually([&] { return operations->deletedBatches().size() == 2 && !model->busy(); }));
  EXPECT_EQ(currentNumber(), 6);
  EXPECT_EQ(events.back().event, "delete_timeline_takes");

  // One undo takes back only the newest batch: the history falls from 2 to 1, take 5 is current
  // again and take 4 stays deleted.
  QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(eventually([&] { return operations->deletedBatches().size() == 1 && !model->busy(); }));
  EXPECT_EQ(currentNumber(), 5);
  EXPECT_EQ(model->message(), "Restored 1 take.");

  // The "Take #" field keeps Backspace.
  field->setFocus();
  field->setText("12");
  // With the caret after the "2", Backspace turns "12" into "1". The unchanged batch count then
  // shows that the window's shortcut did not fire as well.
  field->setCursorPosition(2);
  QTest::keyClick(field, Qt::Key_Backspace);
  test::processPendingEvents();
  EXPECT_EQ(field->text(), "1");
  EXPECT_EQ(operations->deletedBatches().size(), 1u);

  // While busy the keys do nothing.
  window->setFocus();
  model->setBusy(true);
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
  // Nothing is expected to happen, so there is no result to wait for. Running the pending events
  // gives an unwanted delete or undo the chance to show up.
  test::processPendingEvents();
  EXPECT_EQ(operations->deletedBatches().size(), 1u);
  // Ten takes, less the two deleted, plus the one restored, leave 9.
  EXPECT_EQ(pageNumbers().size(), 9u);
  model->setBusy(false);
}

TEST_F(TimelineMenusTest, ExportEntriesCopyTheSelectedOrEveryLoadedTake) {
  open(3);
  // Writes one small file per take; the render jobs added below tie each file to its take.
  for (int i = 1; i <= 3; ++i) test::writeFile(media() / ("v" + std::to_string(i) + ".mp4"), "v" + std::to_string(i));
  change([](json& chapter) {
    json jobs = json::array();
    for (int i = 1; i <= 3; ++i) {
      jobs.push_back({{"id", "r" + std::to_string(i)}, {"shotId", idOf(i)}, {"status", "completed"},
                      {"file", "v" + std::to_string(i) + ".mp4"}});
    }
    chapter["renderJobs"] = jobs;
  });
  // The render jobs were added after the page had loaded, so it is loaded again before anything is
  // exported.
  ASSERT_TRUE(load());
  const fs::path out = folder.path() / "Out";
  fs::create_directories(out);
  panelAnswer = out;
  operations->select(0, {});
  // Ctrl adds position 2 without the one between, so takes 1 and 3 are selected. Take 3 is locked,
  // which does not keep it out of the export.
  operations->select(2, Qt::ControlModifier);
  entry(Entry::exportSelected)->trigger();
  ASSERT_TRUE(eventually([&] { return model->message() == std::optional<std::string>("Exported 2 separate take videos."); }));
  // The two takes are still selected here, yet this entry exports all 3 loaded ones.
  entry(Entry::exportAll)->trigger();
  ASSERT_TRUE(eventually([&] { return model->message() == std::optional<std::string>("Exported 3 separate take videos."); }));
  ASSERT_EQ(revealed.size(), 2u);
  std::set<std::string> first;
  // The first revealed path is the folder that export wrote. Its names go into a set because a
  // directory iterator returns them in no fixed order.
  for (const auto& item : fs::directory_iterator(revealed[0][0])) first.insert(item.path().filename().string());
  EXPECT_EQ(first, (std::set<std::string>{"001-take-0.mp4", "003-take-2.mp4"}));
  // A default-constructed directory_iterator is the end iterator, so the distance is the number of
  // entries in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(revealed[1][0]), fs::directory_iterator()), 3);
}

class TimelineClipMenuTest : public TimelineMenusTest {
 protected:
  // Fills a new menu for the take with this number. The number is turned into a position by
  // subtracting 1, which holds only while no take of the page is deleted.
  std::unique_ptr<QMenu> clipMenu(int number) {
    auto made = std::make_unique<QMenu>();
    const Take take = model->items()[static_cast<std::size_t>(number - 1)].take;
    fillClipMenu(made.get(), *studio, *model, take, [this](std::vector<std::string> ids) {
      requested.push_back({"audioEdit", std::move(ids), false});
    });
    return made;
  }
  // Looks an entry up by object name and returns null when the menu does not have it, which the
  // tests use to check that an entry is absent.
  static QAction* find(QMenu* menu, const char* id) {
    for (QAction* action : menu->actions()) {
      if (action->objectName() == id) return action;
    }
    return nullptr;
  }
  // The framing items under the section title, before any scene section or the divider.
  static std::vector<QAction*> sectionItems(QMenu* menu) {
    // Collects entries after the title until a separator or the audio entry. Without a title the
    // list stays empty, and a loop over it would pass without checking anything.
    std::vector<QAction*> items;
    bool inSection = false;
    for (QAction* action : menu->actions()) {
      if (action->objectName() == clipSectionTitleID) {
        inSection = true;
        continue;
      }
      if (inSection && (action->isSeparator() || action->objectName() == clipAudioEditID)) break;
      if (inSection) items.push_back(action);
    }
    return items;
  }
};

TEST_F(TimelineClipMenuTest, TheSectionCountsEditableTakesAndFollowsLocksBusyAndTheConnection) {
  open(5);
  // One of three selected takes, one of them locked.
  operations->select(0, {});
  operations->select(2, Qt::ShiftModifier);
  auto menu = clipMenu(2);
  ASSERT_TRUE(find(menu.get(), clipSectionTitleID));
  // Three takes are selected but take 3 is locked, so the title counts 2.
  EXPECT_EQ(find(menu.get(), clipSectionTitleID)->text().toStdString(), "2 selected takes’ keyframes");
  EXPECT_FALSE(find(menu.get(), clipAudioEditID));
  EXPECT_FALSE(find(menu.get(), "c_d9f87200af803d7d"));
  // The list must not be empty, or the loop below would pass without testing an entry.
  EXPECT_FALSE(sectionItems(menu.get()).empty());
  for (QAction* item : sectionItems(menu.get())) EXPECT_TRUE(item->isEnabled());

  // A take outside the selection gets its own menu and leaves the selection alone.
  menu = clipMenu(5);
  EXPECT_EQ(find(menu.get(), clipSectionTitleID)->text().toStdString(), "Take 5 keyframes");
  EXPECT_TRUE(find(menu.get(), clipAudioEditID));
  EXPECT_EQ(model->selection().size(), 3u);

  // A single locked take: its number, the section disabled, the rest enabled.
  operations->select(2, {});
  menu = clipMenu(3);
  EXPECT_EQ(find(menu.get(), clipSectionTitleID)->text().toStdString(), "Take 3 keyframes");
  for (QAction* item : sectionItems(menu.get())) EXPECT_FALSE(item->isEnabled());
  EXPECT_TRUE(find(menu.get(), clipAudioEditID)->isEnabled());

  // While busy only the section is disabled.
  operations->select(3, {});
  // The busy state is set before the menu is built, and it is cleared again below because playback
  // is tested next on the same model.
  model->setBusy(true);
  menu = clipMenu(4);
  for (QAction* item : sectionItems(menu.get())) EXPECT_FALSE(item->isEnabled());
  EXPECT_TRUE(find(menu.get(), clipAudioEditID)->isEnabled());
  model->setBusy(false);

  // "Edit Take Audio…" while playing pauses first and asks for the take alone.
  model->togglePlayback();
  // Playback must really be running here, or the later check that the entry paused it would prove
  // nothing.
  ASSERT_TRUE(model->playing());
  menu = clipMenu(4);
  find(menu.get(), clipAudioEditID)->trigger();
  EXPECT_FALSE(model->playing());
  ASSERT_FALSE(requested.empty());
  EXPECT_EQ(requested.back().takeIDs, std::vector<std::string>{idOf(4)});
  EXPECT_EQ(events.back().event, "open_voice_dialog");
  EXPECT_EQ(events.back().text("control_id"), "c_ff70a89c4e368464");

  // Not connected: every entry disabled.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  menu = clipMenu(4);
  for (QAction* action : menu->actions()) {
    // Separators are passed over, since only entries with a command have to be disabled.
    if (!action->isSeparator()) {
      EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

// As a new user would: in the timeline window, a Shift-click range deleted with Backspace, put
// back with Ctrl+Z, then two rendered takes exported and their folder shown.
TEST_F(TimelineMenusTest, InTheTimelineWindowARangeIsDeletedUndoneAndTwoTakesExported) {
  library(6, [](json& chapter) {
    chapter["renderJobs"] = json::array({{{"id", "r1"}, {"shotId", idOf(1)}, {"status", "completed"}, {"file", "r1.mp4"}},
                                         {{"id", "r2"}, {"shotId", idOf(2)}, {"status", "completed"}, {"file", "r2.mp4"}}});
  });
  test::writeFile(media() / "r1.mp4", "one");
  test::writeFile(media() / "r2.mp4", "two");
  std::shared_ptr<NativeTimelineModel> shared = studio->makeTimeline();
  shared->setPreviewMode("audio");
  // The view brings its own operations and selection menu, so the fixture's open is not used. The
  // reveal hook is replaced below so that the exported folder is recorded in revealed.
  auto view = std::make_unique<NativeTimelineView>(shared, *studio, std::nullopt);
  view->operations().setReveal([this](const std::vector<fs::path>& items) { revealed.push_back(items); });
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  ASSERT_TRUE(eventually([&] { return shared->items().size() == 6 && !shared->loading(); }));

  // The track's clicks: take 3, then Shift on take 5.
  view->operations().select(2, {});
  // Positions 2 to 4 are takes 3, 4 and 5, which gives the count of 3 in the label.
  view->operations().select(4, Qt::ShiftModifier);
  EXPECT_EQ(view->selectionMenu().action(Entry::deleteTakes)->text().toStdString(), "Delete Selected Takes (3)");
  view->setFocus();
  QTest::keyClick(view.get(), Qt::Key_Backspace);
  ASSERT_TRUE(eventually([&] { return shared->items().size() == 3 && !shared->busy(); }));
  EXPECT_EQ(shared->message(), "Deleted 3 takes. Choose Undo Delete (Ctrl+Z) to restore them, or find them in the Trash.");
  // Takes 1, 2 and 6 remain. The one after the deleted range becomes current and keeps its number.
  EXPECT_EQ(shared->selected()->take.number, 6);

  QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(eventually([&] { return shared->items().size() == 6 && !shared->busy(); }));
  EXPECT_EQ(shared->message(), "Restored 3 takes.");
  // The three takes were deleted as one batch, so a single undo brings them all back, and they are
  // selected again.
  EXPECT_EQ(shared->selection().size(), 3u);

  const fs::path out = folder.path() / "Mine";
  fs::create_directories(out);
  panelAnswer = out;
  view->operations().select(0, {});
  view->operations().select(1, Qt::ShiftModifier);
  view->selectionMenu().action(Entry::exportSelected)->trigger();
  ASSERT_TRUE(eventually([&] { return !revealed.empty(); }));
  EXPECT_EQ(shared->message(), "Exported 2 separate take videos.");
  ASSERT_EQ(revealed[0].size(), 1u);
  // The export makes a folder of its own inside the chosen one, and that new folder is what gets
  // revealed.
  EXPECT_EQ(revealed[0][0].parent_path(), out);
  // The two source files differ in content, so these reads show that each take was exported from
  // its own render.
  EXPECT_EQ(test::readFile(revealed[0][0] / "001-take-0.mp4"), "one");
  EXPECT_EQ(test::readFile(revealed[0][0] / "002-take-1.mp4"), "two");
  view->close();
  view.reset();
}

}  // namespace
}  // namespace vb

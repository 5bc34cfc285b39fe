/*
 * Drives the take operations without a window and compares the model with the stored chapter and
 * the files on disk. A test stores a chapter with library(), selects by page index, runs an
 * operation's task to its end with finish(), and then reads message, selection and page. A refused
 * operation still finishes with a value and tells its reason in the model's message, so both are
 * checked. The export tests add four rendered takes and a destination folder, and use the recorded
 * panels, reveals and events to show how far an operation got.
 */
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"

#include <regex>
#include <set>

#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/TempDir.hpp"
#include "TimelineOperationsSupport.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::idOf;
using test::tasks::finish;

// Turns take numbers into the set type the model uses for its selection, so ids({4}) holds
// "take-3".
std::set<std::string> ids(std::initializer_list<int> numbers) {
  std::set<std::string> made;
  for (int number : numbers) made.insert(idOf(number));
  return made;
}

// Both ends are included: range(3, 7) holds "take-2" to "take-6".
std::set<std::string> range(int from, int to) {
  std::set<std::string> made;
  for (int number = from; number <= to; ++number) made.insert(idOf(number));
  return made;
}

// Lists names at the top level of the folder, subfolders included but not entered. The folder has
// to exist, because the iterator throws on a missing one.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class TimelineTakeOperationsTest : public test::TimelineOperationsFixture {};

TEST_F(TimelineTakeOperationsTest, ClicksSelectTogglesAndAddRanges) {
  library(10);
  const Qt::KeyboardModifiers none;
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;

  // Starts on another take and away from time 0, so the checks after the click show that it moves
  // the current take and sets the local time back.
  model->activate(5, 1.0, false, false);
  operations->select(3, none);
  EXPECT_EQ(model->selection(), ids({4}));
  EXPECT_EQ(model->anchor(), 3);
  EXPECT_EQ(currentNumber(), 4);
  EXPECT_FALSE(model->playing());
  EXPECT_EQ(model->localTime(), 0);

  struct Step {
    int index;
    Qt::KeyboardModifiers modifiers;
    std::set<std::string> selection;
    int anchor;
  };
  // Each step builds on the one before. After the click on index 2, Shift on 6 gives takes 3 to 7,
  // Shift on 4 lies inside that range and removes nothing, and Shift on 0 adds takes 1 and 2. The
  // anchor stays at 2 through all of these.
  const std::vector<Step> steps = {
      {2, none, ids({3}), 2},
      {6, shift, range(3, 7), 2},
      {4, shift, range(3, 7), 2},
      {0, shift, range(1, 7), 2},
      // Ctrl toggles a selected take off and still makes it current, and moves the anchor.
      {5, ctrl, [] { auto s = range(1, 7); s.erase(idOf(6)); return s; }(), 5},
      {9, ctrl, [] { auto s = range(1, 7); s.erase(idOf(6)); s.insert(idOf(10)); return s; }(), 9},
      // Shift with Ctrl acts as Shift: a range from the anchor that only adds.
      {7, shift | ctrl, [] { auto s = range(1, 10); s.erase(idOf(6)); return s; }(), 9},
      // Outside the page: nothing.
      {10, none, [] { auto s = range(1, 10); s.erase(idOf(6)); return s; }(), 9},
      {-1, shift, [] { auto s = range(1, 10); s.erase(idOf(6)); return s; }(), 9},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.index);
    operations->select(step.index, step.modifiers);
    EXPECT_EQ(model->selection(), step.selection);
    EXPECT_EQ(model->anchor(), step.anchor);
    // The last two steps lie outside the page and cannot become the current index. The check after
    // the loop shows that index 7, the last valid click, is still current.
    if (step.index >= 0 && step.index < 10) {
      EXPECT_EQ(model->selectedIndex(), step.index);
    }
  }
  EXPECT_EQ(model->selectedIndex(), 7);
}

TEST_F(TimelineTakeOperationsTest, AShiftClickAfterThePageShrankStaysWithinIt) {
  library(10);
  // The Shift-click selects takes 2 to 9 and leaves the anchor at index 8, which will lie beyond
  // the page once it shrinks.
  operations->select(8, {});
  operations->select(1, Qt::ShiftModifier);
  ASSERT_EQ(model->anchor(), 8);
  // Takes 6 to 10 go to the trash elsewhere; the page's quiet reread keeps take 2 current.
  ASSERT_FALSE(finish(studio->takeActions().deleteTakes({idOf(6), idOf(7), idOf(8), idOf(9), idOf(10)})).failure);
  ASSERT_TRUE(finish(model->refreshRenders()).value);
  ASSERT_EQ(model->items().size(), 5u);
  EXPECT_EQ(currentNumber(), 2);
  // The page now ends at index 4 while the anchor was 8. The range has to stop at the last take,
  // giving takes 1 to 5 and none of the trashed ids.
  operations->select(0, Qt::ShiftModifier);
  EXPECT_EQ(model->selection(), range(1, 5));
}

TEST_F(TimelineTakeOperationsTest, DeletionTargetsAreTheSelectionInPageOrderElseTheCurrentTake) {
  library(10);
  // Nothing is selected on a fresh page, so the current take, the first one, is the only target.
  EXPECT_EQ(operations->deletionTargets().size(), 1u);
  EXPECT_EQ(operations->deletionTargets().front().take.number, 1);
  operations->select(7, {});
  operations->select(2, Qt::ControlModifier);
  operations->select(5, Qt::ControlModifier);
  std::vector<std::int64_t> numbers;
  // The takes were clicked as 8, 3 and 6, and come back as 3, 6 and 8.
  for (const auto& target : operations->deletionTargets()) numbers.push_back(target.take.number);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{3, 6, 8}));
}

// Builds three batches, takes 5 and 6, then 9 and 10, then 1, and undoes them from the last to the
// first. Numbers are not closed up after a deletion, so the page reads with gaps in between.
TEST_F(TimelineTakeOperationsTest, DeletingMovesTakesToTheTrashAndUndoRestoresThemLastInFirstOut) {
  library(10);
  // Takes 5 and 6: the next take after them is shown.
  operations->select(4, {});
  operations->select(5, Qt::ShiftModifier);
  ASSERT_TRUE(finish(operations->deleteTargets(trash())).value);
  EXPECT_EQ(currentNumber(), 7);
  EXPECT_EQ(model->message(), "Deleted 2 takes. Choose Undo Delete (Ctrl+Z) to restore them, or find them in the Trash.");
  EXPECT_TRUE(model->selection().empty());
  EXPECT_FALSE(model->busy());
  std::set<std::string> trashed;
  for (const auto& take : trashedTakes(*engine(), chapterA)) trashed.insert(take.id);
  EXPECT_EQ(trashed, ids({5, 6}));
  ASSERT_EQ(operations->deletedBatches().size(), 1u);
  // Besides the ids the batch keeps 5, the number of its first take, and that take is current
  // again after the undo.
  EXPECT_EQ(operations->deletedBatches()[0], (TimelineDeletedBatch{{idOf(5), idOf(6)}, 5}));

  // The last takes of the page: the take before them is shown. One take reads "it".
  operations->select(6, {});
  // The page is now 1, 2, 3, 4, 7, 8, 9, 10, so indexes 6 and 7 are takes 9 and 10. With nothing
  // after them, take 8 becomes current.
  ASSERT_EQ(currentNumber(), 9);
  operations->select(7, Qt::ShiftModifier);
  ASSERT_TRUE(finish(operations->deleteTargets(trash())).value);
  EXPECT_EQ(currentNumber(), 8);
  EXPECT_EQ(pageNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4, 7, 8}));

  operations->select(0, {});
  ASSERT_TRUE(finish(operations->deleteTargets(trash())).value);
  EXPECT_EQ(model->message(), "Deleted take 1. Choose Undo Delete (Ctrl+Z) to restore it, or find it in the Trash.");
  EXPECT_EQ(currentNumber(), 2);

  struct Undo {
    std::string message;
    std::set<std::string> restored;
    std::int64_t current;
  };
  const std::vector<Undo> undos = {{"Restored 1 take.", ids({1}), 1},
                                   {"Restored 2 takes.", ids({9, 10}), 9},
                                   {"Restored 2 takes.", ids({5, 6}), 5}};
  for (const auto& undo : undos) {
    SCOPED_TRACE(undo.current);
    // Moves to another take first, so the selection and the current take checked below must come
    // from the undo.
    operations->select(1, {});
    ASSERT_TRUE(finish(operations->undoDelete(restore())).value);
    EXPECT_EQ(model->message(), undo.message);
    EXPECT_EQ(model->selection(), undo.restored);
    EXPECT_EQ(currentNumber(), undo.current);
  }
  EXPECT_TRUE(operations->deletedBatches().empty());
  EXPECT_EQ(pageNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(trashedTakes(*engine(), chapterA).empty());
  // Nothing left to undo: nothing happens.
  operations->select(3, {});
  // With no batch left the task still completes, and the selection of take 4 stays as it was.
  ASSERT_TRUE(finish(operations->undoDelete(restore())).value);
  EXPECT_EQ(model->selection(), ids({4}));
}

TEST_F(TimelineTakeOperationsTest, UndoLoadsThePageHoldingTheRestoredTakes) {
  library(60);
  operations->select(2, {});
  ASSERT_TRUE(finish(operations->deleteTargets(trash())).value);
  // Moves to the page that starts at offset 50, where take 3 is not shown. The undo has to go back
  // to offset 0 before it can select the restored take.
  ASSERT_TRUE(load(50));
  ASSERT_EQ(model->offset(), 50);
  ASSERT_TRUE(finish(operations->undoDelete(restore())).value);
  EXPECT_EQ(model->offset(), 0);
  EXPECT_EQ(currentNumber(), 3);
  EXPECT_EQ(model->selection(), ids({3}));
}

TEST_F(TimelineTakeOperationsTest, RefusalsChangeNothingButTheMessage) {
  // Index 4 is take 5, locked but with a completed render. The last case below therefore fails on
  // the lock and not for want of a rendition.
  library(10, [](json& chapter) {
    chapter["shots"][4]["renderLocked"] = true;
    chapter["renderJobs"] = json::array({{{"id", "r5"}, {"shotId", idOf(5)}, {"status", "completed"}, {"file", "r5.mp4"}},
                                         {{"id", "r3"}, {"shotId", idOf(3)}, {"status", "completed"}, {"file", "r3.mp4"}}});
  });
  test::writeFile(media() / "r5.mp4", "mp4");
  test::writeFile(media() / "r3.mp4", "mp4");
  // library() read the page before the two video files existed, so it is read again.
  ASSERT_TRUE(load());

  struct Refusal {
    std::string name;
    std::function<void()> prepare;
    std::function<QCoro::Task<>()> run;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"locked take",
       [&] {
         operations->select(3, {});
         operations->select(5, Qt::ShiftModifier);
       },
       [&] { return operations->deleteTargets(trash()); }, "Unlock take 5 before deleting."},
      {"stale lock",
       [&] {
         operations->select(2, {});
         change([](json& chapter) { chapter["shots"][2]["title"] = "Changed elsewhere"; });
       },
       [&] { return operations->toggleLock(); }, "The take changed. Refresh before locking it."},
      {"primary on a locked take", [&] { operations->select(4, {}); }, [&] { return operations->setPrimary(); },
       "Choose a completed rendition on an unlocked take."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // A fresh read before each case drops the stale page that the lock case leaves behind.
    ASSERT_TRUE(load());
    refusal.prepare();
    // Taken after the preparation, so the title changed there belongs to the expected state and
    // only the refused operation could cause a difference.
    const json before = stored();
    const auto selection = model->selection();
    const auto numbers = pageNumbers();
    const auto current = currentNumber();
    ASSERT_TRUE(finish(refusal.run()).value);
    EXPECT_EQ(model->message(), refusal.message);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(model->selection(), selection);
    EXPECT_EQ(pageNumbers(), numbers);
    EXPECT_EQ(currentNumber(), current);
    EXPECT_TRUE(operations->deletedBatches().empty());
    EXPECT_FALSE(model->busy());
  }

  // While busy every operation does nothing at all, the message included.
  ASSERT_TRUE(load());
  operations->select(2, {});
  model->setMessage(std::string("Before."));
  // Busy is set by hand, as if another operation were running. The selected take 3 is unlocked and
  // has a render, so being busy is what stops the operations.
  model->setBusy(true);
  const json before = stored();
  int panelsBefore = static_cast<int>(panels.size());
  for (auto run : std::vector<std::function<QCoro::Task<>()>>{
           [&] { return operations->deleteTargets(trash()); }, [&] { return operations->toggleLock(); },
           [&] { return operations->setPrimary(); }, [&] { return operations->review(model->selection()); },
           [&] { return operations->exportVideos(model->items()); }}) {
    ASSERT_TRUE(finish(run()).value);
  }
  // Waits for short calls, so that anything the five operations had started would have reached the
  // chapter before it is compared.
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(model->message(), "Before.");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(operations->deletedBatches().empty());
  EXPECT_EQ(static_cast<int>(panels.size()), panelsBefore);
  // An operation that turns away must not clear a busy state it did not set.
  EXPECT_TRUE(model->busy());
  model->setBusy(false);
}

TEST_F(TimelineTakeOperationsTest, ReviewLockAndPrimaryReloadThePage) {
  // Take 2 gets two completed renders, so that one can be pinned while the other is the newer.
  library(4, [](json& chapter) {
    chapter["renderJobs"] = json::array({{{"id", "a"}, {"shotId", idOf(2)}, {"status", "completed"}, {"file", "a.mp4"}},
                                         {{"id", "b"}, {"shotId", idOf(2)}, {"status", "completed"}, {"file", "b.mp4"}}});
  });
  test::writeFile(media() / "a.mp4", "mp4");
  test::writeFile(media() / "b.mp4", "mp4");
  ASSERT_TRUE(load());
  operations->select(1, {});

  // One call marks every version of the selected take as reviewed, not just the one on show.
  ASSERT_TRUE(finish(operations->review(model->selection())).value);
  ASSERT_EQ(model->selected()->versions.size(), 2u);
  EXPECT_TRUE(model->selected()->versions[0].reviewed);
  EXPECT_TRUE(model->selected()->versions[1].reviewed);

  // Choosing the older version pins it; "latest" clears the pin again.
  model->setRenditionID("a");
  ASSERT_TRUE(finish(operations->setPrimary()).value);
  EXPECT_EQ(stored()["shots"][1]["primaryRenderId"], "a");
  EXPECT_EQ(model->selected()->primaryID, "a");
  // "latest" is a choice of its own, not a render id. Setting it as primary removes both keys from
  // the take instead of storing the word.
  model->setRenditionID("latest");
  ASSERT_TRUE(finish(operations->setPrimary()).value);
  EXPECT_FALSE(stored()["shots"][1].contains("primaryRenderId"));
  EXPECT_FALSE(stored()["shots"][1].contains("primaryRenderChosen"));

  // An absent lock locks; a lock unlocks.
  ASSERT_FALSE(model->selected()->take.renderLocked.has_value());
  ASSERT_TRUE(finish(operations->toggleLock()).value);
  EXPECT_EQ(model->selected()->take.renderLocked, true);
  ASSERT_TRUE(finish(operations->toggleLock()).value);
  // The lock has three stored states. It goes from absent to true and then to false, so unlocking
  // writes false and does not bring back the absent state.
  EXPECT_EQ(model->selected()->take.renderLocked, false);
  EXPECT_FALSE(model->busy());
}

TEST_F(TimelineTakeOperationsTest, ThePrimaryRenderOfATakeWithItsVoiceMutedIsMixedAgainWithoutIt) {
  library(1);
  const fs::path made = folder.path() / "made";
  fs::create_directories(made);
  // This test needs playable media, unlike the others whose videos are a few letters of text,
  // because a mix is really made here.
  test::makeRenderedClip(made / "raw.mp4", 1, 440);
  test::speakTake(made / "take.wav", "The rider came.");
  // Both renders get a raw clip and a finished file, all copied from the one made clip.
  for (const char* name : {"raw-1.mp4", "render-r1-final.mp4", "raw-2.mp4", "render-r2-final.mp4"}) {
    fs::copy_file(made / "raw.mp4", media() / name);
  }
  fs::copy_file(made / "take.wav", media() / "take-1.wav");
  change([](json& chapter) {
    chapter["shots"][0]["clip"] = "take-1.wav";
    chapter["shots"][0]["voiceMuted"] = true;
    json jobs = json::array();
    // Each job lists one mix, the one with the voice. No file without the voice exists yet, so
    // render-r1-novoice.mp4 can only come from the operation.
    for (const std::string n : {"1", "2"}) {
      jobs.push_back({{"id", "r" + n},
                      {"shotId", idOf(1)},
                      {"status", "completed"},
                      {"file", "render-r" + n + "-final.mp4"},
                      {"rawFile", "raw-" + n + ".mp4"},
                      {"plan", {{"duration", 1}}},
                      {"mixes", {{"voice-video", "render-r" + n + "-final.mp4"}}}});
    }
    chapter["renderJobs"] = jobs;
  });
  ASSERT_TRUE(load());
  model->setRenditionID("r1");
  ASSERT_TRUE(finish(operations->setPrimary()).value);
  // A failed mix would be reported in the message, so its text is printed when this check fails.
  ASSERT_FALSE(model->message()) << *model->message();
  const json project = stored();
  EXPECT_EQ(project["shots"][0]["primaryRenderId"], "r1");
  EXPECT_EQ(project["renderJobs"][0]["file"], "render-r1-novoice.mp4");
  EXPECT_TRUE(fs::exists(media() / "render-r1-novoice.mp4"));
  // The render it does not show keeps its mix.
  EXPECT_EQ(project["renderJobs"][1]["file"], "render-r2-final.mp4");
}

class TimelineExportTest : public test::TimelineOperationsFixture {
 protected:
  // Takes numbered 3, 12, 105 and 1000, each with one render of its own bytes; take 1000's id
  // can be changed by the test.
  void exportLibrary(const std::string& lastID = idOf(4)) {
    library(4, [&](json& chapter) {
      // One to four digits, so the exported names show the padding to three digits as well as a
      // number that is already longer.
      const int numbers[] = {3, 12, 105, 1000};
      json jobs = json::array();
      for (int i = 0; i < 4; ++i) {
        chapter["shots"][i]["number"] = numbers[i];
        if (i == 3) chapter["shots"][i]["id"] = lastID;
        // Read back after the possible change of id, so the job of the last take still points to
        // it.
        const std::string id = chapter["shots"][i]["id"];
        jobs.push_back({{"id", "r" + std::to_string(i)}, {"shotId", id}, {"status", "completed"},
                        {"file", "render-" + std::to_string(i) + ".mp4"}});
      }
      chapter["renderJobs"] = jobs;
    });
    // Every file has its own content, so a copy under the wrong name is noticed.
    for (int i = 0; i < 4; ++i) {
      test::writeFile(media() / ("render-" + std::to_string(i) + ".mp4"), "video " + std::to_string(i));
    }
    // The jobs and files came after the first read of the page, and the exports work from what the
    // page holds.
    ASSERT_TRUE(load());
    fs::create_directories(destination);
    panelAnswer = destination;
  }

  // Copies takes from the current page in the given order. The indexes must lie on the page, since
  // the access is not range checked.
  std::vector<NativeTimelineTake> entries(std::initializer_list<int> indexes) const {
    std::vector<NativeTimelineTake> chosen;
    for (int index : indexes) chosen.push_back(model->items()[static_cast<std::size_t>(index)]);
    return chosen;
  }

  std::vector<std::string> panelEvents() const {
    std::vector<std::string> values;
    for (const auto& event : events) {
      if (event.event == "respond_to_native_dialog") values.push_back(event.text("selection"));
    }
    return values;
  }

  // Only the path is made here. exportLibrary() creates the folder, so filesIn() works on it from
  // then on.
  fs::path destination = folder.path() / "Exports";
};

TEST_F(TimelineExportTest, TheShownRendersAreCopiedIntoOneNewFolderAndShown) {
  exportLibrary();
  ASSERT_TRUE(finish(operations->exportVideos(entries({0, 1, 2, 3}))).value);
  EXPECT_EQ(model->message(), "Exported 4 separate take videos.");
  EXPECT_FALSE(model->busy());
  const auto made = filesIn(destination);
  ASSERT_EQ(made.size(), 1u);
  const std::string name = *made.begin();
  EXPECT_TRUE(std::regex_match(name, std::regex("^Vellumbright Takes [0-9A-F]{8}$"))) << name;
  const fs::path folderMade = destination / name;
  // A name is the take number padded to at least three digits, then the id: number 3 with id
  // "take-0" gives "003-take-0.mp4", while 1000 stays as it is.
  EXPECT_EQ(filesIn(folderMade), (std::set<std::string>{"003-take-0.mp4", "012-take-1.mp4", "105-take-2.mp4",
                                                        "1000-take-3.mp4"}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string names[] = {"003-take-0.mp4", "012-take-1.mp4", "105-take-2.mp4", "1000-take-3.mp4"};
    EXPECT_EQ(test::readFile(folderMade / names[i]), "video " + std::to_string(i));
  }
  ASSERT_EQ(revealed.size(), 1u);
  // The new folder is revealed as one item, not the four files in it.
  EXPECT_EQ(revealed[0], std::vector<fs::path>{folderMade});
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].kind, FilePanel::Kind::folder);
  EXPECT_EQ(panels[0].title, "Export Videos");
  EXPECT_EQ(panelEvents(), std::vector<std::string>{"confirm"});
  EXPECT_EQ(events.back().text("view_name"), "native_timeline_model");
  EXPECT_EQ(events.back().text("control_id"), "c_d8cf087d43f26562");
}

// One case fails while copying, after the panel was answered, and the other before any panel. In
// both the destination must end up empty and nothing may be revealed.
TEST_F(TimelineExportTest, AFailedExportLeavesNothingBehind) {
  exportLibrary();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<int> takes;
    std::string message;  // empty: the copy's own failure, naming the missing file
    bool panel;
    bool reload;  // read the page again after `prepare`
  };
  const std::vector<Case> cases = {
      {"missing second source", [&] { fs::remove(media() / "render-1.mp4"); }, {0, 1, 2}, "", true, false},
      {"a take without a render",
       [&] { change([](json& chapter) { chapter["renderJobs"].erase(2); }); },
       {0, 2},
       "Every selected take must have a rendered video before export.",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is read before the preparation. The first case then removes a file the page still
    // lists, so the loss is found only by the copy; the second reads again, so the page knows the
    // render is gone.
    ASSERT_TRUE(load());
    c.prepare();
    if (c.reload) {
      ASSERT_TRUE(load());
    }
    panels.clear();
    // Exporting no takes must not ask for a folder. A panel from this call would raise the count
    // checked below, to 2 in the first case and 1 in the second.
    ASSERT_TRUE(finish(operations->exportVideos(entries(std::initializer_list<int>{}))).value);
    std::vector<NativeTimelineTake> chosen;
    for (int index : c.takes) chosen.push_back(model->items()[static_cast<std::size_t>(index)]);
    ASSERT_TRUE(finish(operations->exportVideos(chosen)).value);
    ASSERT_TRUE(model->message());
    if (c.message.empty()) {
      // The rest of the text comes from the failed copy, so only the name of the missing file is
      // required.
      EXPECT_NE(model->message()->find("render-1.mp4"), std::string::npos) << *model->message();
    } else {
      EXPECT_EQ(model->message(), c.message);
    }
    EXPECT_TRUE(filesIn(destination).empty());
    EXPECT_EQ(panels.size(), c.panel ? 1u : 0u);
    EXPECT_TRUE(revealed.empty());
    EXPECT_FALSE(model->busy());
  }
}

TEST_F(TimelineExportTest, ACancelledPanelOnlyRecordsItsAnswer) {
  exportLibrary();
  panelAnswer = std::nullopt;
  // Set beforehand, so that a cancelled panel can be seen to leave the message alone.
  model->setMessage(std::string("Before."));
  ASSERT_TRUE(finish(operations->exportVideos(entries({0, 1}))).value);
  EXPECT_EQ(panelEvents(), std::vector<std::string>{"cancel"});
  EXPECT_EQ(model->message(), "Before.");
  EXPECT_TRUE(filesIn(destination).empty());
  EXPECT_TRUE(revealed.empty());
}

TEST_F(TimelineExportTest, ATakeWhoseIdIsNoSafeFileNameIsRefusedBeforeAnythingIsWritten) {
  exportLibrary("../x");
  // Lists the folder around the destination, because an id with ".." would lead out of the
  // destination itself.
  const auto before = filesIn(folder.path());
  ASSERT_EQ(model->items()[3].take.id, "../x");
  // Index 0 could be exported, yet the one unusable id refuses the whole request before the panel
  // opens.
  ASSERT_TRUE(finish(operations->exportVideos(entries({0, 3}))).value);
  EXPECT_EQ(model->message(), "Take 1000 cannot be exported: its id is not a safe file name.");
  EXPECT_TRUE(panels.empty());
  EXPECT_TRUE(filesIn(destination).empty());
  EXPECT_EQ(filesIn(folder.path()), before);
  // "../x" joined to the destination would name a file beside it.
  EXPECT_FALSE(fs::exists(destination.parent_path() / "x"));
}

TEST_F(TimelineExportTest, ADownloadReplacesOrCreatesTheChosenFileWholeAndLeavesNoTemporaryFile) {
  exportLibrary();
  const fs::path source = media() / "render-2.mp4";
  const fs::path existing = destination / "mine.mp4";
  test::writeFile(existing, "an older file");
  // The same source goes to a file that exists and to one that does not. Both must end up with the
  // content of render-2.mp4.
  for (const fs::path& target : {existing, destination / "new name.mp4"}) {
    SCOPED_TRACE(target.string());
    panelAnswer = target;
    ASSERT_TRUE(finish(operations->download(source)).value);
    EXPECT_EQ(test::readFile(target), "video 2");
    EXPECT_FALSE(model->message());
  }
  // The exact list matters, since a temporary file left in the folder would appear as an extra
  // name.
  EXPECT_EQ(filesIn(destination), (std::set<std::string>{"mine.mp4", "new name.mp4"}));
  EXPECT_EQ(panels.back().kind, FilePanel::Kind::save);
  EXPECT_EQ(panels.back().suggestedName, "render-2.mp4");
  EXPECT_EQ(events.back().text("view_name"), "native_timeline_view");
  EXPECT_EQ(events.back().text("control_id"), "c_de87ae5d3bdbd703");

  // A source that is gone: its failure is shown, the file there is kept, no copy stays.
  panelAnswer = existing;
  // The chosen target already holds "video 2" from the first round. A copy that fails has to leave
  // this content in place, which it could not if the target were emptied before the source was
  // read.
  ASSERT_TRUE(finish(operations->download(media() / "gone.mp4")).value);
  ASSERT_TRUE(model->message());
  EXPECT_NE(model->message()->find("gone.mp4"), std::string::npos);
  EXPECT_EQ(test::readFile(existing), "video 2");
  EXPECT_EQ(filesIn(destination), (std::set<std::string>{"mine.mp4", "new name.mp4"}));
}

}  // namespace
}  // namespace vb

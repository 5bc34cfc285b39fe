/*
 * Drives a whole StudioView over a fixture studio and checks what follows from a change of
 * selection, a click or a closed sheet. The view reports each reaction by name through
 * `reactionStep`; the names collect in `steps`, and a test clears that list, changes the
 * selection, waits in `idle()` and then counts. Fake audio and video players stand in for
 * playback, so the tests read flags and counters instead of listening or watching. The last suite
 * works on the toolbar's stage button alone and compares the record file that a click leaves
 * behind.
 */
#include <sys/stat.h>

#include <algorithm>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "../StudioModel/StudioMediaSupport.hpp"
#include "../MainWindow/StageAppStandIn.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"
#include "Vellumbright/TakeDetail/TakeMediaRows.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::chapterA;
using test::chapterB;
using test::eventually;

class TakeDetailReactionsTest : public test::StudioMediaFixture {
 protected:
  // The player goes to the caller as a unique_ptr, so the fixture keeps a second hold on the
  // FakeVideo behind it. `video` stays null until the studio first asks for a player, and points
  // at the newest one after that.
  void SetUp() override {
    makeVideoPlayer = [this] {
      video = std::make_shared<test::FakeVideo>();
      return std::make_unique<test::SettableVideoPlayer>(video);
    };
  }
  void TearDown() override {
    // The view was built on `*studio`, so it has to go before the base fixture takes its own state
    // down.
    view.reset();
    test::StudioMediaFixture::TearDown();
  }
  void makeView() {
    view = std::make_unique<StudioView>(*studio);
    // Set before `show()`, so that reactions set off by showing the view are recorded too. Tests
    // that count steps clear the list first.
    view->reactionStep = [this](const std::string& name) { steps.push_back(name); };
    view->show();
  }
  // Lets every load the reactions started end.
  bool idle() {
    // Events run in each round before the check, so a load that such an event starts is still seen
    // by the two conditions. Both must hold in the same round: no loading flag and no busy thread
    // in the short-call pool.
    return settleShortCalls() && eventually([&] {
             test::processPendingEvents();
             return !studio->loading() && studio->pools().shortCalls->activeThreadCount() == 0;
           });
  }
  int count(const std::string& name) const { return static_cast<int>(std::count(steps.begin(), steps.end(), name)); }

  std::unique_ptr<StudioView> view;
  std::vector<std::string> steps;
  std::shared_ptr<test::FakeVideo> video;
  test::FakeAudioPlayers players;
};

TEST_F(TakeDetailReactionsTest, ASelectionLoadsWhatItNeedsAndNoMore) {
  open();
  store(test::chapterDocument(chapterA, 3));
  store(test::chapterDocument(chapterB, 2, "Chapter 2"));
  makeView();
  ASSERT_TRUE(idle());

  // Drops the steps from the first showing, so the counts below belong to the chapter selection
  // alone.
  steps.clear();
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 1);
  EXPECT_EQ(count("finishTakeAudio"), 1);
  // Only a lower bound: the audio step may run more than once while a chapter opens, whereas the
  // three steps above must run exactly once.
  EXPECT_GE(count("loadTakeAudio"), 1);
  // The chapter's own reaction ends with the take's video, after its takes.
  const auto takes = std::find(steps.begin(), steps.end(), "loadTakes");
  // The search starts at "loadTakes", so a "loadVideo" that came only before it does not count. If
  // "loadTakes" is missing, `takes` is already the end and this fails as well.
  EXPECT_NE(std::find(takes, steps.end(), "loadVideo"), steps.end());

  steps.clear();
  // A take within the open chapter needs just its own video and audio; the list of takes and the
  // stage scenes stay as they are.
  studio->setSelectedTakeID(std::string("take-1"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 0);
  EXPECT_EQ(count("loadVideo"), 1);
  EXPECT_EQ(count("loadTakeAudio"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 0);

  // Setting the values that are already selected must not start a single reaction.
  steps.clear();
  studio->setSelectedChapterID(std::string(chapterA));
  studio->setSelectedTakeID(std::string("take-1"));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(steps.empty());

  steps.clear();
  studio->setSelectedChapterID(std::string(chapterB));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 1);
  EXPECT_EQ(count("finishTakeAudio"), 1);
}

TEST_F(TakeDetailReactionsTest, ClosingTheTakeVideoViewerPausesTheVideo) {
  open();
  store(test::chapterDocument(chapterA, 2));
  put("v.mp4");
  nlohmann::json document = test::chapterDocument(chapterA, 2);
  document["renderJobs"] = nlohmann::json::array(
      {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "v.mp4"}}});
  // Saves the chapter again, now with a completed render for take-0 whose file was put in place
  // above.
  store(document);
  makeView();
  // A bare dialog is enough here, since the test is about what happens when the sheet closes. The
  // window passed in becomes its parent.
  view->sheets().bind(SheetBinding::showTakeVideo, [](QWidget* window) -> QDialog* { return new QDialog(window); });
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(idle());
  studio->setSelectedTakeID(std::string("take-0"));
  ASSERT_TRUE(idle());
  // A player exists only once the take's video has loaded, and `video` is null before that, so
  // this must hold before `video->pauses` is read.
  ASSERT_NE(studio->player(), nullptr);
  view->state().setShowTakeVideo(true);
  auto* sheet = view->sheets().sheet(SheetBinding::showTakeVideo);
  ASSERT_NE(sheet, nullptr);
  // Counted from here because loading may already have paused the player; closing must add exactly
  // one.
  const int before = video->pauses;
  sheet->reject();
  test::processPendingEvents();
  EXPECT_EQ(video->pauses, before + 1);
  EXPECT_FALSE(view->state().showTakeVideo());
}

// As a new user finds it: a library with one chapter, the engine started from the toolbar, the
// chapter opened from the sidebar and a take clicked in the grid.
TEST_F(TakeDetailReactionsTest, ANewUserPlaysATakesAudioThenItsVideoAndOpensItsEditors) {
  // The audio factory is replaced before `makeStudio()`, so the studio starts out with the fake
  // players.
  makeAudioPlayer = players.maker();
  makeStudio();
  fs::create_directories(mediaFolder());
  put("take-1.wav");
  put("render.mp4");
  {
    // A separate engine writes the library and closes before the view exists, so the studio finds
    // the chapter on disk when its own engine starts.
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    nlohmann::json document = test::chapterDocument(chapterA, 3);
    document["shots"][0]["clip"] = "take-1.wav";
    document["renderJobs"] = nlohmann::json::array(
        {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "render.mp4"}}});
    save(writer, document, 0);
    writer.close();
  }
  makeView();
  QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected() && studio->chapters().size() == 1; }));
  auto* list = view->sidebar()->list();
  const auto rows = list->findItems("Chapter 1", Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_EQ(rows.size(), 1);
  // The row has to be in sight first: `visualItemRect` gives viewport coordinates, and the click
  // is sent to the viewport, not to the tree widget.
  list->scrollToItem(rows.front());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(rows.front()).center());
  // The grid and its first cell may not exist yet, so each pointer is tested before it is used.
  ASSERT_TRUE(eventually([&] {
    auto* grid = view->content()->takeGrid();
    return grid && grid->cell(0) && grid->cell(0)->isVisible();
  }));
  ASSERT_TRUE(idle());
  QTest::mouseClick(view->content()->takeGrid()->cell(0), Qt::LeftButton, {}, QPoint(4, 4));
  auto* pane = view->detailPane();
  ASSERT_TRUE(eventually([&] { return pane->inspectorIdentity() == "take:take-0"; }));

  auto* audio = pane->findChild<QToolButton*>(TakeAudioRow::buttonID);
  auto* videoButton = pane->findChild<QToolButton*>(TakeVideoRow::buttonID);
  // The buttons become usable only when the take's media is ready; a click on a disabled button
  // would do nothing.
  ASSERT_TRUE(eventually([&] { return audio->isEnabled() && videoButton->isEnabled(); }));
  QTest::mouseClick(audio, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return pane->findChild<QLabel*>("takeAudioCaption")->text() == "Playing take audio"; }));
  EXPECT_TRUE(players.last().playing);

  // The audio is still playing at this point, so starting the video must also stop it, as the
  // checks below expect.
  QTest::mouseClick(videoButton, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return pane->findChild<QLabel*>("takeVideoCaption")->text() == "Playing take video"; }));
  EXPECT_TRUE(video->playing);
  EXPECT_FALSE(players.last().playing);
  ASSERT_TRUE(eventually([&] { return pane->findChild<QLabel*>("takeAudioCaption")->text() == "Take audio"; }));
  EXPECT_TRUE(view->state().showTakeVideo());

  QTest::mouseClick(pane->findChild<QPushButton*>(TakeDetailPane::keyframesID), Qt::LeftButton);
  // Asserted first because the next line dereferences the value.
  ASSERT_TRUE(view->state().keyframeTake());
  EXPECT_EQ(view->state().keyframeTake()->id, "take-0");
  QTest::mouseClick(pane->findChild<QPushButton*>(TakeDetailPane::editTakeID), Qt::LeftButton);
  ASSERT_TRUE(view->state().editingTake());
  EXPECT_EQ(view->state().editingTake()->id, "take-0");
  test::processPendingEvents();
  // Opening the two editors must leave the same take selected in the pane.
  EXPECT_EQ(pane->inspectorIdentity(), "take:take-0");
  EXPECT_FALSE(studio->error()) << studio->error().value_or("");
  EXPECT_FALSE(pane->findChild<QLabel*>("takeAudioError")->isVisible());
}

// Adds nothing to its base; it gives the stage button tests a suite name of their own.
class ToolbarStageTest : public test::StageAppStandIn {};

TEST_F(ToolbarStageTest, TheStageButtonNeedsOnlyAChapterAndOpensItWithoutATake) {
  auto* stage = view->findChild<QToolButton*>("c_df3abe357ce87a45");
  ASSERT_NE(stage, nullptr);
  EXPECT_FALSE(stage->isEnabled());
  // No library is open: a chapter id is enough.
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(eventually([&] { return stage->isEnabled(); }));
  QTest::mouseClick(stage, Qt::LeftButton);
  // The record file appears some time after the click, so the test polls for it. Its expected
  // content is "1", a newline and the link built for the chapter with no take.
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(test::readFile(record()), "1\n" + studio->stage().stageLink(chapterA, std::nullopt));
}

}  // namespace
}  // namespace vb

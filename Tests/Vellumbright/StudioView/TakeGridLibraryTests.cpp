// The take grid over a real library: a chapter of ten thousand takes at the top, in the middle
// and at the end; the main window's grid of real cards as a new user scrolls, clicks and filters
// a few hundred takes; and a card's render badge taking a queued take out of the queue.
#include <cstdlib>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QToolButton>

#include "../MainWindow/MainWindowTestSupport.hpp"
#include "../StudioTasks.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/MainWindow/TakeCardBuilder.hpp"
#include "Vellumbright/RenderViews/FilteredTakeGrid.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::tasks::finish;

// Object name shared by the grid's cells; cellCount finds them by it.
const char* const cellID = "c_876888e73d848ed3";

// Waits until the model is idle and the grid shows the takes of its window.
bool loaded(StudioModel& studio, VirtualTakeGrid& grid) {
  return eventually([&] {
    test::processPendingEvents();
    // A read still under way could replace the window's takes after the check, so neither loading
    // nor a running short call is accepted.
    if (studio.loading() || studio.pools().shortCalls->activeThreadCount() > 0) return false;
    const auto& range = grid.window().range;
    // The range is half open, so the last take is upper - 1, and the empty check has to come
    // first. The two end cells stand for the whole window.
    return !range.empty() && grid.cell(range.lower) && grid.cell(range.upper - 1);
  });
}

// The search goes through all descendants, so cells count however deep they sit in the grid.
int cellCount(const QWidget& grid) { return static_cast<int>(grid.findChildren<QWidget*>(cellID).size()); }

class TakeGridLibraryTest : public test::StudioFixture {
 protected:
  void TearDown() override {
    // The grid was built on a reference to the studio, so it has to be destroyed before the base
    // fixture tears down.
    grid.reset();
    StudioFixture::TearDown();
  }
  std::unique_ptr<VirtualTakeGrid> grid;
};

TEST_F(TakeGridLibraryTest, TenThousandTakesScrollWithNinetySixCardsAtATime) {
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(settleShortCalls());
  save(*studio->session().engine(), test::chapterDocument(chapterA, 10000), 0);
  // The chapter was saved straight through the engine, so the session has to refresh before the
  // studio can select it.
  ASSERT_TRUE(finish(studio->session().refresh()).value);
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(finish(studio->loadTakes()).value);
  ASSERT_EQ(studio->totalTakes(), 10000);

  int built = 0;
  // Plain labels stand in for the cards. This keeps the test on the windowing, and the counter
  // shows how many cards were asked for.
  grid = std::make_unique<VirtualTakeGrid>(
      *studio, std::nullopt, [&built](const Take& take, std::optional<std::filesystem::path>, QWidget* parent) {
        ++built;
        return new QLabel(QString::fromStdString(take.title), parent);
      });
  grid->resize(2720, 4040);
  grid->show();
  ASSERT_TRUE(loaded(*studio, *grid));
  EXPECT_EQ(grid->window().columns, 8);
  // At 8 columns, 10000 takes fill 1250 rows. At 436 pixels a row that is 545000, and 16 more make
  // 545016.
  EXPECT_EQ(grid->contentHeight(), 545016);
  EXPECT_EQ(grid->countText()->text(), "10000 takes");

  struct Stop {
    const char* name;
    int offset;
    std::int64_t first;
    std::int64_t last;
  };
  const int end = grid->verticalScrollBar()->maximum();
  // Each window holds 12 rows of 8, which makes 96 takes. Row 600 starts at take 4800, but the
  // window begins two rows earlier, at 598 * 8 = 4784, and ends at 4784 + 95 = 4879. The end stop
  // covers rows 1238 to 1249.
  for (const Stop& stop : {Stop{"the top", 0, 0, 95}, Stop{"row 600", 600 * 436 + 16, 4784, 4879},
                           Stop{"the end", end, 9904, 9999}, Stop{"the top again", 0, 0, 95}}) {
    SCOPED_TRACE(stop.name);
    grid->verticalScrollBar()->setValue(stop.offset);
    ASSERT_TRUE(loaded(*studio, *grid));
    EXPECT_EQ(grid->window().range.lower, stop.first);
    EXPECT_EQ(grid->window().range.upper - 1, stop.last);
    EXPECT_EQ(cellCount(*grid), 96);
    EXPECT_EQ(grid->cell(stop.last)->take().id, "take-" + std::to_string(stop.last));
    EXPECT_EQ(grid->countText()->text(), "10000 takes");
  }
  // The grid is already at the top for the first stop, so that one builds nothing new. The first
  // load and the three moves make 4 * 96 = 384. Coming back to the top builds its cards again, as
  // they were not kept.
  EXPECT_EQ(built, 4 * 96);
}

// ---- In the main window

class MainWindowTakeGridTest : public test::MainWindowFixture {
 protected:
  // Prepares a selected chapter and returns once its grid is filled. The save goes through the
  // engine, so the session is refreshed before the chapter is selected. It returns void because
  // the ASSERT macros require that.
  void library(int takes) {
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settled());
    save(*engine(), test::chapterDocument(chapterA, takes), 0);
    ASSERT_TRUE(finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(std::string(chapterA));
    ASSERT_TRUE(eventually([&] { return grid() && studio->totalTakes() == takes; }));
    ASSERT_TRUE(loaded(*studio, *grid()));
  }
  // Looked up on each call instead of being stored: the content column drops this grid while a
  // search is on, and the result is null then.
  VirtualTakeGrid* grid() const { return view->content()->takeGrid(); }
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
};

TEST_F(MainWindowTakeGridTest, ANewUserScrollsClicksAndFiltersAChapterOfFourHundredTakes) {
  library(400);
  ASSERT_TRUE(view->content()->takeGridPlace()->isAncestorOf(grid()));
  EXPECT_GE(grid()->window().columns, 1);
  // The check goes by the class name in Qt's meta-object, which includes the namespace.
  EXPECT_TRUE(grid()->cell(0)->card()->inherits("vb::TakeCard")) << "the window's own cards";
  auto* bar = grid()->verticalScrollBar();
  // Dragged to the end and back, a row at a time and at once.
  for (int value : {bar->maximum() / 4, bar->maximum() / 2, bar->maximum(), 0}) {
    SCOPED_TRACE(value);
    bar->setValue(value);
    ASSERT_TRUE(loaded(*studio, *grid()));
    // An upper limit and not an exact count, because the number of columns depends on the window's
    // width here.
    EXPECT_LE(cellCount(*grid()), 96);
    test::processPendingEvents();
    // The card builder is held to the same limit as the cells, so cards of takes that were
    // scrolled away must not pile up.
    EXPECT_LE(view->cards().liveCards(), 96u);
  }
  bar->setValue(bar->maximum());
  ASSERT_TRUE(loaded(*studio, *grid()));
  EXPECT_TRUE(grid()->cell(399));

  TakeGridCell* last = grid()->cell(399);
  // The click lands near the cell's corner. Ids count from 0 and titles from 1, so take-399 is
  // "Take 400".
  QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(studio->selectedTakeID(), "take-399");
  ASSERT_TRUE(studio->selectedTakeSnapshot());
  EXPECT_EQ(studio->selectedTakeSnapshot()->title, "Take 400");
  EXPECT_EQ(last->ringWidth(), 2);

  auto* search = view->findChild<QLineEdit*>("c_c2ccd9b6ee29ba4b");
  ASSERT_TRUE(search);
  QTest::keyClicks(search, "zzz");
  // Typing alone does not filter. The search waits for a pause, which the test's timers skip over
  // without real waiting.
  timers->advance(0.25);
  ASSERT_TRUE(eventually([&] { return view->content()->filteredGrid() && studio->filteredTakes(); }));
  ASSERT_TRUE(settled());
  auto* filtered = view->content()->filteredGrid();
  // The filtered grid takes the place of the windowed one, so the two are not there together.
  EXPECT_EQ(grid(), nullptr);
  EXPECT_TRUE(filtered->isVisible());
  EXPECT_EQ(filtered->placeholderTitle()->text(), "No Results for \u201czzz\u201d");

  search->selectAll();
  QTest::keyClick(search, Qt::Key_Delete);
  EXPECT_FALSE(view->content()->takeGrid()) << "not before the pause";
  timers->advance(0.25);
  ASSERT_TRUE(eventually([&] { return grid() && !view->content()->filteredGrid(); }));
  ASSERT_TRUE(loaded(*studio, *grid()));
  // The bar stood at its end before the search, so row 0 shows that the old position is not
  // carried over.
  EXPECT_EQ(grid()->firstVisibleRow(), 0) << "the windowed grid starts again at the top";
}

TEST_F(MainWindowTakeGridTest, AQueuedTakesBadgeRemovesItFromTheQueueAtOnce) {
  library(12);
  // The job is written straight into the queue's collection, so the render states have to be
  // refreshed before the card can show it.
  engine()->command({{"insert", "native_render_jobs"},
                     {"documents", json::array({{{"_id", "w1"},
                                                 {"kind", "render"},
                                                 {"status", "waiting"},
                                                 {"chapter", chapterA},
                                                 {"take", "take-2"}}})}});
  ASSERT_TRUE(finish(studio->renders().refreshTakeRenderStates()).value);
  TakeRenderBadge* badge = nullptr;
  // The badge turns up some time after the refresh. The cell is looked up on each try and may be
  // missing.
  ASSERT_TRUE(eventually([&] {
    auto* cell = grid()->cell(2);
    badge = cell ? cell->findChild<TakeRenderBadge*>() : nullptr;
    return badge != nullptr;
  }));
  auto* card = qobject_cast<TakeCard*>(grid()->cell(2)->card());
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->renderSlot()->isAncestorOf(badge));
  // The inserted job is the one waiting job this test adds, so it stands first in the queue.
  EXPECT_EQ(badge->labelText()->text(), "In queue \u00b7 #1");
  EXPECT_EQ(grid()->cell(3)->findChild<TakeRenderBadge*>(), nullptr);
  ASSERT_TRUE(badge->cancelButton()->isVisible());

  QTest::mouseClick(badge->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(badge->alert(), nullptr) << "no question for a queued take";
  ASSERT_TRUE(eventually([&] {
    const auto& activity = studio->activity();
    return std::find(activity.begin(), activity.end(), "Removed the take from the render queue.") != activity.end();
  }));
  ASSERT_TRUE(settled());
  const auto jobs = queueJobs(*engine(), {{"_id", "w1"}});
  // Removing a take from the queue keeps its job document and marks it cancelled; it is not
  // deleted.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front()["status"], "cancelled");
  // With the job gone the card drops its badge.
  ASSERT_TRUE(eventually([&] { return grid()->cell(2)->findChild<TakeRenderBadge*>() == nullptr; }));
}

TEST_F(MainWindowTakeGridTest, CancellingARunningRenderFromItsBadgeAsksThenSendsOneCancellation) {
  // The cancellation looks for the server's key in the keyring before it goes out.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
  }
  test::FakeBridge bridge;
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  NativeRenderServer server;
  server.id = "a";
  server.name = "Box A";
  server.address = bridge.address();
  configuration.servers = {server};
  // The server is stored before the library is opened. Its id "a" is what ties it to the job
  // below, through serverID and the target "server:a".
  studio->renderServers.persist(configuration);
  // The path ends in the job's promptId, p9, so the reply is given when the cancellation names the
  // right job.
  bridge.script("DELETE", "/jobs/p9", test::FakeBridgeReply::with(200, R"({"status":"cancelled"})"));
  // Counts just the DELETE requests, so anything else the studio asks of the bridge does not
  // disturb the result.
  const auto cancellations = [&] {
    int count = 0;
    for (const auto& request : bridge.log()) count += request.method == "DELETE" ? 1 : 0;
    return count;
  };

  library(12);
  engine()->command({{"insert", "native_render_jobs"},
                     {"documents", json::array({{{"_id", "w9"},
                                                 {"kind", "render"},
                                                 {"status", "running"},
                                                 {"chapter", chapterA},
                                                 {"take", "take-5"},
                                                 {"target", "server:a"},
                                                 {"serverID", "a"},
                                                 {"clientRef", "w9"},
                                                 {"promptId", "p9"}}})}});
  ASSERT_TRUE(finish(studio->renders().refreshTakeRenderStates()).value);
  TakeRenderBadge* badge = nullptr;
  ASSERT_TRUE(eventually([&] {
    auto* cell = grid()->cell(5);
    badge = cell ? cell->findChild<TakeRenderBadge*>() : nullptr;
    return badge && badge->isVisible();
  }));
  EXPECT_EQ(badge->labelText()->text(), "Rendering");

  QTest::mouseClick(badge->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return badge->alert() && badge->alert()->isVisible(); }));
  EXPECT_EQ(badge->alert()->text(), "Cancel this take\u2019s render?");
  EXPECT_FALSE(badge->alert()->informativeText().isEmpty());
  QTest::mouseClick(badge->alert()->findChild<QPushButton*>("c_9d2cea4b52da4f45"), Qt::LeftButton);
  // A request sent by mistake needs time to reach the bridge, so everything settles before the
  // count is expected to be 0.
  ASSERT_TRUE(settled());
  EXPECT_EQ(cancellations(), 0) << "Keep Rendering sends nothing";
  EXPECT_EQ(queueJobs(*engine(), {{"_id", "w9"}}).front()["status"], "running");

  // The first answer left the render running, so the same badge must be able to ask again.
  QTest::mouseClick(badge->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return badge->alert() && badge->alert()->isVisible(); }));
  QTest::mouseClick(badge->alert()->findChild<QPushButton*>("c_e5fd3ffdcf12242a"), Qt::LeftButton);
  // Waits for at least one cancellation and checks for exactly one after settling, so a second
  // request sent later would still be caught. On failure the studio's error, the job and the last
  // activity are printed.
  ASSERT_TRUE(eventually([&] { return cancellations() >= 1; }))
      << studio->error().value_or("no error") << " / " << queueJobs(*engine(), {{"_id", "w9"}}).front().dump() << " / "
      << (studio->activity().empty() ? "" : studio->activity().back());
  ASSERT_TRUE(settled());
  test::processPendingEvents();
  EXPECT_EQ(cancellations(), 1);
}

}  // namespace
}  // namespace vb

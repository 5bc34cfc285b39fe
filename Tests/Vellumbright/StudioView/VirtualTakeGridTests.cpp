// The windowed take grid over a studio model whose take window comes from an injected loader:
// which positions it builds for a size and a scroll position, what it asks the model to load,
// its placeholders, status row and Retry, how it follows the scroll and a change of columns,
// and what a click on a card does.
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"

#include <algorithm>

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QCoro/QCoroSignal>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using test::eventually;
using test::tasks::finish;

// The object name shared by the grid's cells, so findChildren with it counts the cell widgets that
// really exist. It is also the control id in a cell click's event.
const char* const cellID = "c_876888e73d848ed3";

// Positions count from 0, but numbers and titles from 1: position 7 has the id "take-7", the
// number 8 and the title "Take 8". Expectations on ids and on texts therefore differ by one.
Take takeAt(std::int64_t position) {
  Take take;
  take.id = "take-" + std::to_string(position);
  take.number = position + 1;
  take.title = "Take " + std::to_string(position + 1);
  return take;
}

// One request to the loader; the defaulted comparison lets countOf look for an exact offset and
// limit.
struct Call {
  std::int64_t offset;
  std::int64_t limit;
  bool operator==(const Call&) const = default;
};

// The model's takes come from load() below, which notes each request and answers from `total` and
// `loadedFrom`, or waits or fails on demand. A test usually calls chapter(), then show(), then
// scrolls or resizes with settle() after it, so that expectations see a grid at rest.
class VirtualTakeGridTest : public test::StudioFixture {
 protected:
  // The loader is in place before SetUp runs the base fixture's own set-up.
  VirtualTakeGridTest() {
    takeWindowLoader = [this](std::string, std::int64_t offset, std::int64_t limit) {
      return load(offset, limit);
    };
  }
  void SetUp() override {
    StudioFixture::SetUp();
    // One start lets one wait through; a repeating timer would go on firing after it.
    gate.setSingleShot(true);
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back(event + " " + std::get<std::string>(p.at("control_id")));
    };
  }
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    // The grid was built on the studio, so it goes before the base fixture's TearDown.
    grid.reset();
    StudioFixture::TearDown();
  }

  // A coroutine standing in for the take index. The request is noted before the wait, so a test
  // can see that a load has begun while it is still held. `fail` is read after the wait, so its
  // value at release is the one that counts.
  QCoro::Task<NativeTakeWindow> load(std::int64_t offset, std::int64_t limit) {
    calls.push_back({offset, limit});
    if (hold) co_await qCoro(&gate, &QTimer::timeout);
    if (fail) throw NativeFailure("The take index could not be read.");
    NativeTakeWindow window;
    window.total = total;
    // Positions below `loadedFrom` are left out, as if not yet loaded. With `loadedFrom` 30, a
    // request for 21 takes from 24 answers with offset 30 and takes 30 to 44, fifteen in number.
    window.offset = std::max(offset, loadedFrom);
    for (std::int64_t p = window.offset; p < std::min(offset + limit, total); ++p) window.items.push_back(takeAt(p));
    co_return window;
  }

  // A chapter of `count` takes whose first window the model has loaded, as a chapter switch does.
  void chapter(std::int64_t count) {
    // The total is set before the chapter is selected, so that a load started by the selection
    // already sees it. The calls are cleared at the end, so that tests count just what the grid
    // asks for.
    total = count;
    studio->setSelectedChapterID(std::string("chapter-1"));
    ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(0, 96, false)).value);
    calls.clear();
  }

  // Cards are plain labels. `built` counts how many were made, which shows whether a change reused
  // cards or built them again.
  VirtualTakeGrid::CardBuilder builder() {
    return [this](const Take& take, std::optional<std::filesystem::path>, QWidget* parent) -> QWidget* {
      ++built;
      auto* card = new QLabel(QString::fromStdString(take.title), parent);
      card->setObjectName(QString::fromStdString("testCard:" + take.id));
      return card;
    };
  }

  // Without a filtered list the grid reads its takes from the studio. The size is set before
  // showing, so the first window is already worked out for it.
  VirtualTakeGrid& show(int width, int height, std::optional<std::vector<Take>> filtered = std::nullopt) {
    grid = std::make_unique<VirtualTakeGrid>(*studio, std::move(filtered), builder());
    grid->resize(width, height);
    grid->show();
    settle();
    return *grid;
  }

  // Waits until the model no longer loads, then lets the grid take in the result. It can't be used
  // while `hold` keeps a load waiting. Running out of time is not reported here; it shows in the
  // expectations that follow.
  void settle() {
    eventually([&] {
      test::processPendingEvents();
      return !studio->loading();
    });
    test::processPendingEvents();
  }

  void scrollTo(int value) {
    grid->verticalScrollBar()->setValue(value);
    settle();
  }

  // A slot id is the position, a colon, and then the take's id or "loading"; the number before the
  // colon is what is read.
  std::vector<std::int64_t> positions() const {
    std::vector<std::int64_t> all;
    for (const auto& id : grid->slotIDs()) all.push_back(std::stoll(id.substr(0, id.find(':'))));
    return all;
  }
  // Both ends are included, so span(0, 20) has 21 positions.
  static std::vector<std::int64_t> span(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> all;
    for (std::int64_t p = from; p <= to; ++p) all.push_back(p);
    return all;
  }
  int countOf(const Call& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  std::int64_t total = 0;
  std::int64_t loadedFrom = 0;
  bool hold = false;
  bool fail = false;
  // Releases a held load. It has to be started once the load is already waiting, since the load
  // waits for the next timeout.
  QTimer gate;
  std::vector<Call> calls;
  std::vector<std::string> events;
  int built = 0;
  std::unique_ptr<VirtualTakeGrid> grid;
};

// ---- Window

TEST_F(VirtualTakeGridTest, TheWindowFollowsTheSizeAndTheScrollPosition) {
  chapter(100);
  show(1100, 900);
  // Three columns and seven rows make the 21 positions seen throughout these tests.
  EXPECT_EQ(grid->window().columns, 3);
  EXPECT_EQ(grid->cardWidth(), 320);
  EXPECT_EQ(positions(), span(0, 20)) << "row 0";
  EXPECT_EQ(grid->window().topHeight, 0);

  // Row r reaches the top at r * 436 + 16. At row 1 the window still begins at row 0, because it
  // starts two rows above the first visible one but not before the beginning.
  scrollTo(1 * 436 + 16);
  EXPECT_EQ(grid->firstVisibleRow(), 1);
  EXPECT_EQ(positions(), span(0, 20)) << "row 1";
  EXPECT_EQ(grid->window().topHeight, 0);

  scrollTo(10 * 436 + 16);
  ASSERT_EQ(grid->firstVisibleRow(), 10);
  // From row 10 the window covers rows 8 to 14, so positions 8 * 3 = 24 to 44.
  EXPECT_EQ(positions(), span(24, 44));
  // The spacers stand for rows not built: 8 * 436 = 3488 above. A hundred takes need 34 rows, so
  // 19 remain below, and 19 * 436 = 8284.
  EXPECT_EQ(grid->window().topHeight, 3488);
  EXPECT_EQ(grid->window().bottomHeight, 8284);
  EXPECT_EQ(countOf({24, 21}), 1) << "one load for the window, as the grid asked it";
  // The grid's own list and the real child widgets are both counted, so that cells from earlier
  // windows can't linger unseen.
  EXPECT_EQ(grid->cells().size(), 21u);
  EXPECT_EQ(grid->findChildren<QWidget*>(cellID).size(), 21);
  EXPECT_EQ(grid->countText()->text(), "100 takes");
  // The same window again asks for nothing.
  scrollTo(10 * 436 + 100);
  EXPECT_EQ(countOf({24, 21}), 1);
}

TEST_F(VirtualTakeGridTest, AnEmptyChapterShowsNoRowsAndLoadsNothing) {
  chapter(0);
  show(1100, 900);
  EXPECT_TRUE(grid->slotIDs().empty());
  EXPECT_EQ(grid->countText()->text(), "0 takes");
  EXPECT_TRUE(calls.empty());
}

TEST_F(VirtualTakeGridTest, ANarrowGridHasOneColumnOfNarrowerCards) {
  chapter(10);
  show(300, 900);
  EXPECT_EQ(grid->window().columns, 1);
  // The card gives way to the narrow grid, 32 less than its width, while the distance between rows
  // stays 436.
  EXPECT_EQ(grid->cardWidth(), 268);
  ASSERT_TRUE(grid->cell(0));
  EXPECT_EQ(grid->cell(0)->width(), 268);
  EXPECT_EQ(grid->cell(1)->geometry().top() - grid->cell(0)->geometry().top(), 436);
}

TEST_F(VirtualTakeGridTest, AFilteredListFillsItsLastRowWithAFiller) {
  std::vector<Take> takes;
  // In filtered mode a slot's position is the place in this list, not the take's place in the
  // chapter: take-40 is at position 3.
  for (int p : {3, 8, 11, 40, 41}) takes.push_back(takeAt(p));
  show(1100, 900, takes);
  EXPECT_EQ(grid->window().columns, 3);
  EXPECT_EQ(grid->slotIDs(), (std::vector<std::string>{"0:take-3", "1:take-8", "2:take-11", "3:take-40", "4:take-41"}));
  // Five takes in three columns leave one place of the second row empty.
  EXPECT_EQ(grid->fillers(), 1);
  EXPECT_EQ(grid->cell(3)->geometry().top(), grid->cell(0)->geometry().top() + 436) << "a second row";
  EXPECT_EQ(grid->cell(4)->geometry().left(), grid->cell(1)->geometry().left());
  EXPECT_EQ(grid->countText()->text(), "5 takes");
  EXPECT_FALSE(grid->busyIndicator()->isVisible());
  EXPECT_FALSE(grid->retryButton()->isVisible());
  EXPECT_TRUE(calls.empty()) << "filtered mode loads nothing";
}

TEST_F(VirtualTakeGridTest, PositionsNotLoadedArePlaceholdersUntilTheirTakeArrives) {
  // Set before the chapter loads, so that its first window also lacks positions 0 to 29.
  loadedFrom = 30;
  chapter(100);
  show(1100, 900);
  scrollTo(10 * 436 + 16);
  EXPECT_EQ(grid->placeholderText(24), QString("Loading take 25\u2026"));
  // A placeholder is no cell: cell() gives null and cells() leaves it out. Of the positions 24 to
  // 44, the fifteen from 30 on have cards.
  EXPECT_EQ(grid->cell(24), nullptr);
  EXPECT_EQ(grid->slotIDs().front(), "24:loading");
  ASSERT_TRUE(grid->cell(30));
  EXPECT_FALSE(grid->placeholderText(30));
  EXPECT_EQ(grid->cells().size(), 15u);

  // The model's reload fills the placeholders; the cards already built stay.
  QWidget* kept = grid->cell(30);
  const int before = built;
  loadedFrom = 0;
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(24, 21, true)).value);
  settle();
  EXPECT_EQ(grid->cell(30), kept);
  ASSERT_TRUE(grid->cell(24));
  // Positions 24 to 29 were the placeholders. The card at 30 keeps its widget, so a reload must
  // not rebuild what is already there.
  EXPECT_EQ(built - before, 6) << "only the placeholders got cards";
  EXPECT_EQ(grid->slotIDs().front(), "24:take-24");
}

// ---- Scrolling

TEST_F(VirtualTakeGridTest, OnlyAnotherRowAtTheTopMovesTheWindow) {
  chapter(100);
  show(1100, 900);
  // One short of 452 = 436 + 16, where row 1 begins.
  scrollTo(451);
  EXPECT_EQ(grid->firstVisibleRow(), 0);
  scrollTo(452);
  EXPECT_EQ(grid->firstVisibleRow(), 1);

  scrollTo(10 * 436 + 16);
  ASSERT_EQ(grid->firstVisibleRow(), 10);
  // The take at the top is kept, not the row. Row 10 of three columns starts with position 30,
  // which is row 15 of two, and 15 * 436 = 6540. Going back, 15 * 2 / 3 gives row 10 again.
  grid->resize(800, 900);
  settle();
  EXPECT_EQ(grid->window().columns, 2);
  EXPECT_EQ(grid->firstVisibleRow(), 15);
  EXPECT_EQ(grid->verticalScrollBar()->value(), 6540);
  grid->resize(1100, 900);
  settle();
  EXPECT_EQ(grid->window().columns, 3);
  EXPECT_EQ(grid->firstVisibleRow(), 10);
}

TEST_F(VirtualTakeGridTest, AOneRowScrollBuildsOnlyTheNewRow) {
  chapter(100);
  show(1100, 900);
  scrollTo(10 * 436 + 16);
  QWidget* kept = grid->cell(30);
  const int before = built;
  scrollTo(11 * 436 + 16);
  // Moving from row 10 to row 11 drops positions 24 to 26 and adds 45 to 47, hence three new
  // cards.
  EXPECT_EQ(positions(), span(27, 47));
  EXPECT_EQ(built - before, 3);
  EXPECT_EQ(grid->cell(30), kept);
  EXPECT_EQ(grid->findChildren<QWidget*>(cellID).size(), 21) << "the row that left was dropped";
}

// ---- Status row

TEST_F(VirtualTakeGridTest, AFailedLoadOffersRetryWhichLoadsTheWindowAgain) {
  chapter(100);
  // Set after chapter(), so that the chapter opens normally and the grid's own load is the one
  // that fails.
  fail = true;
  show(1100, 900);
  ASSERT_EQ(countOf({0, 21}), 1);
  EXPECT_TRUE(studio->takeWindowError());
  EXPECT_TRUE(grid->errorText()->isVisible());
  EXPECT_EQ(grid->errorText()->text(), "Could not load takes");
  EXPECT_TRUE(grid->retryButton()->isVisible());
  EXPECT_FALSE(grid->busyIndicator()->isVisible());
  // The model keeps the failure, but its wording must not appear in a visible label; the fixed
  // error text stands for it.
  for (auto* label : grid->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->isVisible() && label->text().contains("could not be read")) << "no description";
  }

  // While the retried load runs, the indicator shows instead.
  fail = false;
  // The retried load must stay under way long enough to look at the status row, so it is held
  // before the click.
  hold = true;
  events.clear();
  QTest::mouseClick(grid->retryButton(), Qt::LeftButton);
  EXPECT_EQ(events, std::vector<std::string>{"retry c_ec563eca04ff4a4b"});
  // The load starts some time after the click. settle() would wait for its end, which can't come
  // while it is held.
  ASSERT_TRUE(eventually([&] { return countOf({0, 21}) == 2; }));
  EXPECT_TRUE(studio->loading());
  EXPECT_TRUE(grid->busyIndicator()->isVisible());
  EXPECT_FALSE(grid->retryButton()->isVisible());
  // This frees later loads; the one already waiting needs the gate to fire.
  hold = false;
  gate.start(0);
  settle();
  EXPECT_FALSE(grid->busyIndicator()->isVisible());
  EXPECT_FALSE(grid->retryButton()->isVisible());
  EXPECT_TRUE(grid->cell(0));

  // Retry is forced: a loaded window loads again.
  grid->retryButton()->show();
  QTest::mouseClick(grid->retryButton(), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return countOf({0, 21}) == 3; }));
  settle();
}

// ---- Clicks

TEST_F(VirtualTakeGridTest, AClickMakesTheTakeTheDetailPanesTakeAndKeepsTheSelection) {
  chapter(100);
  show(1100, 900);
  const std::set<std::string> selection{"take-4", "take-7"};
  // Two takes are selected beforehand, to show that a click changes the detail pane's take and
  // leaves the multiple selection alone.
  studio->setSelectedTakeIDs(selection);
  std::vector<std::string> order;
  QObject::connect(studio.get(), &StudioModel::selectedTakeSnapshotChanged, [&] { order.push_back("snapshot"); });
  QObject::connect(studio.get(), &StudioModel::selectedTakeIDChanged, [&] { order.push_back("id"); });
  QObject::connect(studio.get(), &StudioModel::detailFocusChanged, [&] { order.push_back("focus"); });
  studio->setDetailFocus({StudioModel::DetailFocus::Kind::character, "Ada"});
  // The set-up has sent signals of its own. The focus was put on a character so that the click has
  // to change it back to a take.
  order.clear();
  events.clear();

  TakeGridCell* seventh = grid->cell(7);
  ASSERT_TRUE(seventh);
  QTest::mouseClick(seventh, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(events, std::vector<std::string>{"tap_gesture_virtual_take_grid c_876888e73d848ed3"});
  // The snapshot comes before the id, so a listener to the id's change already finds the matching
  // take.
  EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "id", "focus"}));
  EXPECT_EQ(studio->selectedTakeSnapshot()->id, "take-7");
  EXPECT_EQ(studio->selectedTakeID(), "take-7");
  EXPECT_EQ(studio->detailFocus().kind, StudioModel::DetailFocus::Kind::take);
  EXPECT_EQ(studio->selectedTakeIDs(), selection);
  for (TakeGridCell* cell : grid->cells()) {
    // The wide ring marks the detail pane's take. Take-4 is selected too and still has the thin
    // one.
    EXPECT_EQ(cell->ringWidth(), cell == seventh ? 2 : 1) << cell->take().id;
  }
  // A click on the card's own text reaches the cell too.
  QTest::mouseClick(grid->cell(2)->card(), Qt::LeftButton);
  EXPECT_EQ(studio->selectedTakeID(), "take-2");
  EXPECT_EQ(seventh->ringWidth(), 1);

  // The accessibility action selects the same way, and records nothing.
  events.clear();
  QAccessibleInterface* cell = QAccessible::queryAccessibleInterface(grid->cell(9));
  ASSERT_TRUE(cell && cell->actionInterface());
  // The name joins the number and the title; at position 9 both read "Take 10".
  EXPECT_EQ(cell->text(QAccessible::Name), "Take 10, Take 10");
  EXPECT_EQ(cell->actionInterface()->actionNames(), QStringList{"Select take"});
  cell->actionInterface()->doAction("Select take");
  EXPECT_EQ(studio->selectedTakeID(), "take-9");
  EXPECT_EQ(studio->selectedTakeIDs(), selection);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace vb

/*
 * Drives the take filter bar with synthetic keys and clicks on a started studio, then checks the
 * labels, the model, the stored library and the usage events. Apart from the last test, each one
 * stores chapters, shows the bar and works on it directly; delayed work runs when a test advances
 * the studio's clock. The bar's two studio calls pass through counters, so a test can tell one
 * call from several. Sheets come from a registry that starts empty and is filled with plain
 * dialogs where a test needs them. A derived fixture adds a local model with answers that can be
 * held back, for jobs under way. The last test goes through the whole window and its own bar
 * instead.
 */
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "TakeToolbarTestSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using test::tasks::finish;
using CastFilter = StudioModel::CastFilter;
namespace A = VellumbrightAnalytics;

constexpr const char* chapterA = "chapter-a";
constexpr const char* chapterB = "chapter-b";
// Both are clicked on the cost prompt panel. Approving lets the waiting work go on; declining a
// keyframe empties the keyframe job list.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
// Compared word for word with the outcome line after a tool job is stopped.
const char* const stopped = "Stopped. Completed takes remain saved; unfinished takes can be selected again.";

// "take-6" is take 7.
std::string idOf(int number) { return "take-" + std::to_string(number - 1); }

using Events = test::ToolbarEvents;

// Holds the bar under test, the registry it opens sheets from and the counters. A test calls
// library() first and showBar() second, because the bar is built on the running studio.
class TakeFilterBarTest : public test::StudioFixture {
 protected:
  // The bar was built on *studio, so it is destroyed before the base fixture takes its own things
  // down.
  void TearDown() override {
    bar.reset();
    // Windows named "cost…" would otherwise live on in the application, which outlasts a single
    // test. topLevelWidgets() returns a list of its own, so a deletion does not alter the list
    // being walked.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    test::StudioFixture::TearDown();
  }

  // A started studio with chapter A of `count` takes selected and loaded; takes 7, 40 and 80 have
  // "007" in their titles. Chapter B has `others` takes.
  void library(int count = 120, int others = 0) {
    // A failing ASSERT leaves this helper only. The calling test carries on, with whatever part of
    // the library was set up by then.
    ASSERT_TRUE(startEngine());
    json chapter = test::chapterDocument(chapterA, count);
    // Take 7 sits at index 6. The bound matters for small chapters: with 12 takes, 40 and 80 are
    // skipped, because indexing a JSON array past its end would grow it with nulls. With 120 takes
    // all three are titled, which gives the filter tests their "3 of 120".
    for (int number : {7, 40, 80}) {
      if (number <= count) chapter["shots"][number - 1]["title"] = "Agent 007, take " + std::to_string(number);
    }
    // Both chapters are stored with revision 0, as new documents. Later changes, as in lockTake(),
    // have to pass the revision they loaded.
    save(*engine(), chapter, 0);
    save(*engine(), test::chapterDocument(chapterB, others, "Chapter 2"), 0);
    // The order matters: the refresh lets the session see the chapters just stored, the selection
    // names one of them, and only then can its takes be loaded.
    ASSERT_TRUE(finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(std::string(chapterA));
    ASSERT_TRUE(finish(studio->loadTakes()).value);
    ASSERT_TRUE(settleShortCalls());
  }

  // The toolbar on screen, with its two studio calls counted.
  void showBar() {
    bar = std::make_unique<TakeFilterBar>(*studio, nullptr, &sheets);
    // Replaced before show(), so the calls that the first showing sets off are counted too. Both
    // wrappers count and then forward, so the studio still does the real work.
    bar->calls.applyTakeFilter = [this] {
      ++applications;
      return studio->takeActions().applyTakeFilter();
    };
    bar->calls.refreshTrashCount = [this] {
      ++trashReads;
      return studio->takeActions().refreshTrashCount();
    };
    bar->resize(1380, 90);
    bar->show();
    test::processPendingEvents();
  }

  // Moves the studio's clock on and lets what woke finish.
  void advance(double seconds) {
    // A timer that fires may start a call, and its result may come back through the event loop.
    // Hence the order: clock, events, then waiting for the calls to settle.
    timers->advance(seconds);
    test::processPendingEvents();
    ASSERT_TRUE(settleShortCalls());
  }

  // A sheet that is only a dialog, remembering what it was made with.
  void registerStandIn(TakeToolbarSheet sheet) {
    sheets.add(sheet, [this](const TakeSheetInput& input, QWidget* parent) {
      made.push_back(input.takeIDs);
      auto* dialog = new QDialog(parent);
      dialog->setObjectName("standInSheet");
      return dialog;
    });
  }

  // A widget that is not found is reported by name and null is returned. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value; click() checks the pointer itself.
  template <class T = QWidget>
  T* find(const char* name) const {
    T* found = bar->findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  QString text(const char* name) const { return find<QLabel>(name)->text(); }
  // isVisible() also depends on the ancestors, so this is false for everything while the bar
  // itself is hidden.
  bool shown(const char* name) const { return find(name)->isVisible(); }
  // Qt drops clicks on a disabled button without a word. Checking first makes the test fail here,
  // with the control's id, and not later at some effect that did not come.
  void click(const char* name) {
    auto* button = find<QAbstractButton>(name);
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    test::processPendingEvents();
  }
  // Sends real key events, so the text is added to what the field already holds: "a", "b" and "c"
  // in three calls give "abc".
  void type(const QString& keys) { QTest::keyClicks(find<QLineEdit>("c_c2ccd9b6ee29ba4b"), keys); }

  // A message box is a window of its own, so it is looked up among the top-level widgets. The
  // visibility test leaves out a box that is closed but not yet deleted. Null means that no such
  // box is on screen.
  QMessageBox* box(const char* name) const {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == name && widget->isVisible()) return qobject_cast<QMessageBox*>(widget);
    }
    return nullptr;
  }

  // A snapshot of four stored collections, for comparing the library before and after an action.
  // Rows are sorted by their JSON text, so a different order from the engine does not count as a
  // change.
  std::map<std::string, std::vector<json>> collections() {
    std::map<std::string, std::vector<json>> all;
    for (const char* name : {"native_projects", "native_parts", "native_take_rows", "native_render_jobs"}) {
      auto rows = engine()->find(name, json::object());
      std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
      all[name] = rows;
    }
    return all;
  }

  // Writes to the stored chapter through the engine, not through the studio. Take 4 is index 3,
  // and the loaded revision is passed back with the changed document.
  void lockTake(int number) {
    auto stored = load(*engine(), chapterA);
    stored.project["shots"][number - 1]["renderLocked"] = true;
    save(*engine(), stored.project, stored.revision);
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  TakeActions& takes() { return studio->takeActions(); }

  // Declared before the bar, which keeps a pointer to it. Members are destroyed in reverse order,
  // so the registry outlasts the bar even without TearDown().
  TakeSheetRegistry sheets;
  std::vector<std::vector<std::string>> made;
  std::unique_ptr<TakeFilterBar> bar;
  int applications = 0;
  int trashReads = 0;
};

// ---- Counts, selection and what can be pressed

TEST_F(TakeFilterBarTest, ShowsTheChaptersCountAndWhatCanBePressed) {
  library(120, 0);
  showBar();
  EXPECT_EQ(text("takeCounts"), "All 120 takes");
  EXPECT_FALSE(shown("selectedCount"));
  EXPECT_FALSE(find("c_61e044daec609827")->isEnabled()) << "Deselect All";
  EXPECT_EQ(find<QPushButton>("c_9318119123b04ec0")->text(), "Select All");
  EXPECT_FALSE(shown("c_8b57b102de324cc6")) << "no text, no clear button";
  EXPECT_FALSE(shown("c_264a2f97a16ceea5")) << "no filter, no Clear Filters";
  EXPECT_FALSE(shown("keyframeBatchGroup"));
  EXPECT_FALSE(shown("takeToolStatus"));

  // With no sheet registered the two controls that open one stay disabled.
  EXPECT_TRUE(shown("c_4ad68344fed750b4"));
  EXPECT_FALSE(find("c_4ad68344fed750b4")->isEnabled());
  EXPECT_FALSE(find("c_3a241295da236492")->isEnabled());

  // Registered while the bar is already on screen. The controls are checked without processing
  // events in between, so they have to follow the registry at once.
  registerStandIn(TakeToolbarSheet::castFilter);
  registerStandIn(TakeToolbarSheet::trash);
  EXPECT_TRUE(find("c_4ad68344fed750b4")->isEnabled());
  EXPECT_TRUE(find("c_3a241295da236492")->isEnabled());
  EXPECT_FALSE(find("c_fbd5e4a796948e30")->isEnabled()) << "Render Selected needs a selection";

  // A chapter of no takes cannot be filtered by cast.
  studio->setSelectedChapterID(std::string(chapterB));
  // Selecting a chapter does not bring in its takes here; the counts are checked after this load
  // has finished.
  ASSERT_TRUE(finish(studio->loadTakes()).value);
  test::processPendingEvents();
  EXPECT_EQ(text("takeCounts"), "All 0 takes");
  EXPECT_FALSE(find("c_4ad68344fed750b4")->isEnabled());

  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(finish(studio->loadTakes()).value);
  test::processPendingEvents();
  EXPECT_TRUE(find("c_4ad68344fed750b4")->isEnabled());

  // "Filter by Cast…" opens the sheet, window-modal, and its close lowers the flag.
  click("c_4ad68344fed750b4");
  ASSERT_TRUE(bar->presenting(TakeToolbarSheet::castFilter));
  auto* sheet = bar->findChild<QDialog*>("standInSheet");
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  // Escape rejects the dialog, while the trash sheet below is closed with accept(). Between them
  // the two cases show that the flag falls whatever the dialog's result.
  QTest::keyClick(sheet, Qt::Key_Escape);
  test::processPendingEvents();
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::castFilter));

  // The trash sheet, closed by code.
  click("c_3a241295da236492");
  ASSERT_TRUE(bar->presenting(TakeToolbarSheet::trash));
  bar->findChild<QDialog*>("standInSheet")->accept();
  test::processPendingEvents();
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::trash));

  // The session stops asynchronously, hence the wait. Both factories are still registered and
  // chapter A still has takes, so it is the lost connection that disables the two controls.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  test::processPendingEvents();
  EXPECT_FALSE(find("c_4ad68344fed750b4")->isEnabled());
  EXPECT_FALSE(find("c_3a241295da236492")->isEnabled());
}

TEST_F(TakeFilterBarTest, TypingAppliesTheFilterOnceTypingPauses) {
  library();
  showBar();
  EXPECT_EQ(applications, 0);
  // Nothing has been typed yet. Showing the bar starts the same 250 ms wait, and its application
  // is the first one counted.
  advance(0.25);
  EXPECT_EQ(applications, 1) << "once after the row is first shown";

  type("a");
  advance(0.1);
  type("b");
  advance(0.1);
  type("c");
  EXPECT_EQ(studio->takeFilter(), "abc") << "every edit reaches the model at once";
  // Each key restarts the wait. The keys come at 0, 0.1 and 0.2 s, so this point is 0.44 s, only
  // 0.24 s after the last key, and nothing new has been applied. The next step reaches 0.26 s
  // after it, and the count goes from 1 to 2.
  advance(0.24);
  EXPECT_EQ(applications, 1);
  advance(0.02);
  EXPECT_EQ(applications, 2) << "one application, 250 ms after the third key";
  advance(1.0);
  EXPECT_EQ(applications, 2);

  // Both filters set, then "Clear Filters": one application of the cleared state.
  takes().setCastFilter(CastFilter{{"Ada"}, {}, false, false});
  advance(0.25);
  EXPECT_EQ(applications, 3);
  ASSERT_TRUE(shown("c_264a2f97a16ceea5"));
  // The button empties both filters in the model at once. The two changes fall within one wait, so
  // the count rises by one, from 3 to 4, and not by two.
  click("c_264a2f97a16ceea5");
  EXPECT_EQ(studio->takeFilter(), "");
  EXPECT_FALSE(studio->castFilter());
  advance(0.25);
  EXPECT_EQ(applications, 4);
  advance(1.0);
  EXPECT_EQ(applications, 4);

  // A hidden row applies nothing; shown again, it applies once more.
  bar->hide();
  takes().setTakeFilter("x");
  advance(1.0);
  EXPECT_EQ(applications, 4);
  bar->show();
  advance(0.25);
  EXPECT_EQ(applications, 5);
}

TEST_F(TakeFilterBarTest, CountsFollowTheAppliedFilter) {
  library();
  showBar();
  advance(0.25);
  // Only the titles given to takes 7, 40 and 80 in library() contain this text, hence 3 of 120.
  type("007");
  advance(0.25);
  EXPECT_EQ(text("takeCounts"), "3 of 120 shown");
  EXPECT_EQ(find<QPushButton>("c_9318119123b04ec0")->text(), "Select Visible");
  EXPECT_EQ(find<QPushButton>("c_9318119123b04ec0")->toolTip(), "Select the takes matching the filter");
  EXPECT_TRUE(shown("c_264a2f97a16ceea5"));
  EXPECT_TRUE(shown("c_8b57b102de324cc6"));

  click("c_264a2f97a16ceea5");
  EXPECT_EQ(find<QLineEdit>("c_c2ccd9b6ee29ba4b")->text(), "");
  // Until the application the old result stands.
  EXPECT_EQ(text("takeCounts"), "3 of 120 shown");
  // The Clear Filters button follows the filter's current value, while the counts follow the last
  // applied result. For 250 ms after a clear the two can therefore disagree.
  EXPECT_FALSE(shown("c_264a2f97a16ceea5"));
  advance(0.25);
  EXPECT_EQ(text("takeCounts"), "All 120 takes");
  EXPECT_EQ(find<QPushButton>("c_9318119123b04ec0")->text(), "Select All");

  // White space alone is text to clear, but no filter.
  type("   ");
  EXPECT_TRUE(shown("c_8b57b102de324cc6"));
  EXPECT_FALSE(shown("c_264a2f97a16ceea5"));
  advance(0.25);
  EXPECT_EQ(text("takeCounts"), "All 120 takes");
  // Empties the field before the next text is typed, since typing would otherwise add to the three
  // spaces.
  click("c_8b57b102de324cc6");
  EXPECT_EQ(studio->takeFilter(), "");
  EXPECT_FALSE(shown("c_8b57b102de324cc6"));

  // A filter that matches nothing still counts.
  type("no such words");
  advance(0.25);
  // No match must not look like no filter: the label keeps the "shown" form with a zero and does
  // not fall back to "All 120 takes".
  EXPECT_EQ(text("takeCounts"), "0 of 120 shown");
}

TEST_F(TakeFilterBarTest, TheCastChipNamesTheFilterAndClearsOnlyIt) {
  library();
  showBar();
  struct Case {
    const char* name;
    CastFilter filter;
    QString label;
  };
  // The label joins the two name lists in order, writes at most three names and counts the rest:
  // A, B, C, D and E become "A, B, C +2". With both flags set it ends in "all together" and
  // "speaking"; with both off it ends in "any".
  const std::vector<Case> cases = {
      {"all together, speaking", {{"Ada", "Ben"}, {"Lamp"}, true, true}, "Ada, Ben, Lamp \u00b7 all together \u00b7 speaking"},
      {"five names, any", {{"A", "B", "C"}, {"D", "E"}, false, false}, "A, B, C +2 \u00b7 any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    takes().setCastFilter(c.filter);
    test::processPendingEvents();
    EXPECT_TRUE(shown("castFilterChip"));
    EXPECT_FALSE(find("c_4ad68344fed750b4")->isVisible()) << "the chip takes the button's place";
    auto* summary = find<QToolButton>("c_5c8983547a0df210");
    // The accessible name carries the whole label even when the drawn text is cut, so it can be
    // compared exactly.
    EXPECT_EQ(summary->accessibleName(), c.label);
    // One line, cut with "…" where the chip's 280 are too few.
    const QString drawn = summary->text();
    // How much fits depends on the font, so either form passes. For a cut text, chopped(1) takes
    // off the ellipsis and the remainder has to be the beginning of the full label.
    EXPECT_TRUE(drawn == c.label || (drawn.endsWith(QChar(0x2026)) && c.label.startsWith(drawn.chopped(1))))
        << drawn.toStdString();
    EXPECT_LE(find("castFilterChip")->width(), 280);
    EXPECT_TRUE(shown("c_264a2f97a16ceea5")) << "a cast filter alone is a filter";
  }
  // Puts text beside the cast filter, so that clearing the chip can be seen to leave the text
  // alone.
  type("Line");
  click("c_8b57b202de324e79");
  EXPECT_FALSE(studio->castFilter());
  EXPECT_EQ(studio->takeFilter(), "Line");
  EXPECT_FALSE(shown("castFilterChip"));
  EXPECT_TRUE(shown("c_4ad68344fed750b4"));
}

TEST_F(TakeFilterBarTest, SelectVisibleAddsToTheSelection) {
  library();
  showBar();
  // Event recording starts here, so the list compared at the end holds what this test did from now
  // on.
  Events events;
  takes().setSelectedTakeIDs({idOf(50), idOf(60)});
  test::processPendingEvents();
  EXPECT_EQ(text("selectedCount"), "2 selected");
  EXPECT_TRUE(find("c_61e044daec609827")->isEnabled());
  type("007");
  advance(0.25);
  click("c_9318119123b04ec0");
  // Takes 50 and 60 were selected and do not match; 7, 40 and 80 do. 2 + 3 = 5 shows that the
  // matches were added and did not replace the selection.
  ASSERT_TRUE(eventually([&] { return studio->selectedTakeIDs().size() == 5; }));
  test::processPendingEvents();
  EXPECT_EQ(text("selectedCount"), "5 selected");

  click("c_61e044daec609827");
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_FALSE(shown("selectedCount"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"select_all c_9318119123b04ec0", "deselect_all c_61e044daec609827"}));
}

TEST_F(TakeFilterBarTest, SelectAllTakesTheWholeChapterAndNothingWithoutAnEngine) {
  library(250);
  // Only 96 of the 250 takes are loaded into the grid. A selection of 250 can therefore not come
  // from the loaded takes alone.
  ASSERT_EQ(studio->takes().size(), 96u) << "the grid's window";
  showBar();
  advance(0.25);
  takes().setSelectedTakeIDs({idOf(1)});
  click("c_9318119123b04ec0");
  ASSERT_TRUE(eventually([&] { return studio->selectedTakeIDs().size() == 250; }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(text("selectedCount"), "250 selected");

  // Two takes are selected so that a change in either direction would show. Without a connection
  // the button can still be pressed and its event is recorded, but the selection stays and no
  // error is raised.
  takes().setSelectedTakeIDs({idOf(3), idOf(4)});
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  Events events;
  click("c_9318119123b04ec0");
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{idOf(3), idOf(4)}));
  EXPECT_EQ(events.names(), std::vector<std::string>{"select_all c_9318119123b04ec0"});
  EXPECT_FALSE(studio->error());
}

// ---- Moving takes to the trash

TEST_F(TakeFilterBarTest, TheConfirmationCountsAndEscapeChangesNothing) {
  library();
  showBar();
  Events events;
  takes().setSelectedTakeIDs({idOf(2)});
  // Opens the box directly, without a control. It counts the selection, with the singular for one
  // take.
  bar->confirmDelete();
  test::processPendingEvents();
  QMessageBox* asked = box("deleteTakesConfirmation");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->windowTitle(), "Delete 1 selected take?");
  EXPECT_EQ(asked->text(), "Delete 1 selected take?") << "shown in the box, not only in its title";
  EXPECT_EQ(asked->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(asked->findChild<QPushButton*>("c_9e897d4aeb7b8752"));

  // The title follows the selection while the box is open.
  takes().setSelectedTakeIDs({idOf(2), idOf(3), idOf(4)});
  test::processPendingEvents();
  EXPECT_EQ(asked->text(), "Delete 3 selected takes?");
  EXPECT_EQ(asked->windowTitle(), "Delete 3 selected takes?");

  // Taken after the selection has changed and just before Escape, so what is compared is the
  // effect of closing the box. The length of the activity list catches a log line written without
  // a change to the library.
  const auto before = collections();
  const std::size_t lines = studio->activity().size();
  QTest::keyClick(asked, Qt::Key_Escape);
  test::processPendingEvents();
  ASSERT_TRUE(settleShortCalls());
  EXPECT_FALSE(box("deleteTakesConfirmation"));
  EXPECT_FALSE(bar->confirmingDelete());
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(collections(), before);
  EXPECT_EQ(studio->activity().size(), lines);
  EXPECT_EQ(studio->selectedTakeIDs().size(), 3u);
}

TEST_F(TakeFilterBarTest, MoveToTrashMovesTheSelectedTakes) {
  library();
  showBar();
  EXPECT_EQ(find<QPushButton>("c_3a241295da236492")->text(), "Trash");
  EXPECT_EQ(find("c_3a241295da236492")->property("symbol").toString(), "trash");
  Events events;
  takes().setSelectedTakeIDs({idOf(2), idOf(3), idOf(4)});
  bar->confirmDelete();
  test::processPendingEvents();
  QMessageBox* asked = box("deleteTakesConfirmation");
  ASSERT_TRUE(asked);
  QTest::mouseClick(asked->findChild<QPushButton*>("c_9e897d4aeb7b8752"), Qt::LeftButton);
  // Checked before events are processed: the flag falls within the click itself, while the move to
  // the trash is still to come.
  EXPECT_FALSE(bar->confirmingDelete()) << "the box closes at once";
  // The deletion runs in the background, and its activity line is the sign that it is done. The
  // label, the trash and the selection are checked only after that.
  ASSERT_TRUE(eventually([&] { return !studio->activity().empty() && studio->activity().back() == "3 takes moved to the trash."; }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(find<QPushButton>("c_3a241295da236492")->text(), "Trash (3)");
  EXPECT_EQ(find("c_3a241295da236492")->property("symbol").toString(), "trash.fill");
  std::set<std::string> trashed;
  // Read from the stored trash and not from the bar, so the labels and the library are checked
  // separately. 120 takes less these three leave the 117 counted below.
  for (const auto& take : trashedTakes(*engine(), chapterA)) trashed.insert(take.id);
  EXPECT_EQ(trashed, (std::set<std::string>{idOf(2), idOf(3), idOf(4)}));
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_EQ(text("takeCounts"), "All 117 takes");
  EXPECT_EQ(events.names(), std::vector<std::string>{"move_to_trash c_9e897d4aeb7b8752"});
  EXPECT_FALSE(box("deleteTakesError"));
}

TEST_F(TakeFilterBarTest, ALockedTakeIsRefusedAndTheLibraryStaysAsItWas) {
  library();
  showBar();
  lockTake(4);
  // Only take 4 is locked; take 3 could be deleted alone. The unchanged snapshot below shows that
  // one locked take stops the whole request and that nothing is moved in part.
  takes().setSelectedTakeIDs({idOf(3), idOf(4)});
  // Taken after lockTake(), which changes the stored chapter itself.
  const auto before = collections();
  Events events;
  bar->confirmDelete();
  test::processPendingEvents();
  QTest::mouseClick(box("deleteTakesConfirmation")->findChild<QPushButton*>("c_9e897d4aeb7b8752"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return box("deleteTakesError") != nullptr; }));
  QMessageBox* alert = box("deleteTakesError");
  EXPECT_EQ(alert->windowTitle(), "Could not delete takes");
  EXPECT_EQ(alert->text(), "Could not delete takes");
  EXPECT_EQ(alert->informativeText(), "Unlock take 4 before deleting.");
  EXPECT_EQ(bar->deleteError(), std::optional<std::string>("Unlock take 4 before deleting."));
  EXPECT_EQ(collections(), before);

  // Dismissing the alert also clears the stored error. The selection is kept, so the user can
  // unlock the take and try again without selecting anew.
  QTest::mouseClick(alert->findChild<QPushButton*>("c_c56c26c45942382e"), Qt::LeftButton);
  test::processPendingEvents();
  EXPECT_FALSE(box("deleteTakesError"));
  EXPECT_FALSE(bar->deleteError());
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{idOf(3), idOf(4)}));
  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"move_to_trash c_9e897d4aeb7b8752", "ok c_c56c26c45942382e"}));
  EXPECT_EQ(collections(), before);
}

TEST_F(TakeFilterBarTest, AKeyframeUnderWayHoldsTheDeletionBack) {
  library(12);
  showBar();
  // A paid keyframe for take 2 waits at its cost question: work is under way for the take.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  KeyframeServices services;
  // Returns a made-up key for whichever provider is asked for, so the lookup succeeds and the
  // request gets as far as the cost question.
  services.credentials = [](const std::string& provider) -> std::optional<std::string> { return "sk-test-" + provider; };
  NativeImageEndpoints endpoints;
  // A loopback address, so that a request sent by mistake would stay on this machine.
  endpoints.openAI = "http://127.0.0.1:9";
  services.endpoints = endpoints;
  studio->keyframes().services = services;
  NativeKeyframeRequest request;
  request.takeID = idOf(2);
  request.model = "gpt-image-2.5-flare";
  request.quality = "high";
  studio->keyframes().generateKeyframe(request, 2);
  // The deletion must meet a job that is already waiting. Without this wait it could run before
  // the job was listed, and then succeed.
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  ASSERT_FALSE(studio->keyframes().keyframeJobs().empty());

  // Take 1 is free and take 2 is busy. As with a locked take, one take that cannot go holds back
  // both.
  takes().setSelectedTakeIDs({idOf(1), idOf(2)});
  const auto before = collections();
  bar->confirmDelete();
  test::processPendingEvents();
  QTest::mouseClick(box("deleteTakesConfirmation")->findChild<QPushButton*>("c_9e897d4aeb7b8752"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return box("deleteTakesError") != nullptr; }));
  EXPECT_EQ(box("deleteTakesError")->informativeText(), "Wait for keyframe generation on the selected takes to finish.");
  // Closed with the keyboard: the error goes too, so the alert does not come back.
  QTest::keyClick(box("deleteTakesError"), Qt::Key_Escape);
  test::processPendingEvents();
  EXPECT_FALSE(box("deleteTakesError"));
  EXPECT_FALSE(bar->deleteError());
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{idOf(1), idOf(2)}));
  EXPECT_EQ(collections(), before);

  // Declining ends the waiting job, and the list has to be empty before teardown. The threshold is
  // removed next because the user defaults are shared with other tests.
  test::click(test::promptPanel(), declineButton);
  ASSERT_TRUE(eventually([&] { return studio->keyframes().keyframeJobs().empty(); }));
  platform::UserDefaults::standard().remove("costs.confirmAbove");
}

// ---- Jobs under way

class TakeToolLineTest : public TakeFilterBarTest {
 protected:
  void SetUp() override {
    TakeFilterBarTest::SetUp();
    library(12);
    auto stored = load(*engine(), chapterA);
    // Points the chapter at the local model, so that jobs run with the "ollama" provider are
    // answered by this test. It is saved with the revision just loaded.
    stored.project["ollamaUrl"] = model.url();
    save(*engine(), stored.project, stored.revision);
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
  }
  // A job may still be blocked on a held line. All twelve lines are released first, then the job
  // and the batch get time to end, and only then is the studio taken down. The check covers a
  // set-up that failed before there was a studio.
  void TearDown() override {
    for (int number = 1; number <= 12; ++number) model.release("Line " + std::to_string(number) + " of the chapter.");
    if (studio) {
      eventually([&] { return !takes().takeToolJob() && !studio->keyframes().keyframeBatchRunning(); }, 20000);
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    TakeFilterBarTest::TearDown();
  }
  // Waits for the prompt, clicks, and waits until this same panel is gone. Comparing pointers lets
  // a following prompt count as gone too, so one call answers exactly one question.
  void answer(const char* button) {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
    QWidget* panel = test::promptPanel();
    test::click(panel, button);
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }

  test::SoundCueModel model;
};

TEST_F(TakeToolLineTest, RunningStoppingAndTheOutcome) {
  showBar();
  std::vector<std::string> ids;
  for (int number = 1; number <= 12; ++number) {
    ids.push_back(idOf(number));
    if (number > 1) model.hold("Line " + std::to_string(number) + " of the chapter.");
  }
  // The running line shows up before the cost question is answered; that answer is given further
  // down.
  takes().applyTakeTool({NativeTakeTool::addSoundEffects, std::string("ollama"), false}, ids);
  test::processPendingEvents();
  EXPECT_TRUE(shown("takeToolRunning"));
  EXPECT_EQ(text("takeToolJobText"), "Add Sound Effects\u2026");
  EXPECT_FALSE(shown("takeToolOutcome"));

  // With a job and an outcome both set, only the running line shows.
  takes().setTakeToolResult(TakeActions::ToolResult{"Earlier run.", false});
  test::processPendingEvents();
  EXPECT_TRUE(shown("takeToolRunning"));
  EXPECT_FALSE(shown("takeToolOutcome"));

  answer(approveButton);
  // One answer means that take 1 is done and the others are still held, so Stop lands in the
  // middle of the job.
  ASSERT_TRUE(eventually([&] { return model.answersGiven() == 1; }));
  Events events;
  click("c_45823636a9da0d90");
  EXPECT_EQ(text("takeToolJobText"), "Stopping\u2026");
  EXPECT_EQ(takes().takeToolJob(), std::optional<std::string>("Stopping\u2026"));
  model.release("Line 2 of the chapter.");
  ASSERT_TRUE(eventually([&] { return !takes().takeToolJob(); }, 20000));
  test::processPendingEvents();
  EXPECT_FALSE(shown("takeToolRunning"));
  ASSERT_TRUE(shown("takeToolOutcome"));
  // The job's own outcome has replaced the "Earlier run." that was set while it ran.
  EXPECT_EQ(text("takeToolOutcomeText"), stopped);
  EXPECT_EQ(find("takeToolOutcomeIcon")->property("symbol").toString(), "exclamationmark.triangle.fill");
  // The tint is kept as text and compared as such: 255, 149 and 0 give "#ff9500".
  EXPECT_EQ(find("takeToolOutcomeIcon")->property("tint").toString(), QColor(255, 149, 0).name());

  // Dismissing clears the result in the model, not only on screen. With no job and no result left,
  // the whole status line disappears.
  click("c_57dd1971eb35a15d");
  EXPECT_FALSE(takes().takeToolResult());
  EXPECT_FALSE(shown("takeToolStatus"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"stop c_45823636a9da0d90", "dismiss c_57dd1971eb35a15d"}));
}

TEST_F(TakeToolLineTest, ASucceededToolShowsTheCheckMark) {
  showBar();
  // No line is held here, so the job runs to its end once the cost is approved.
  takes().applyTakeTool({NativeTakeTool::addSoundEffects, std::string("ollama"), false}, {idOf(1)});
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return !takes().takeToolJob(); }, 20000));
  test::processPendingEvents();
  ASSERT_TRUE(shown("takeToolOutcome"));
  EXPECT_EQ(find("takeToolOutcomeIcon")->property("symbol").toString(), "checkmark.circle.fill");
  EXPECT_EQ(text("takeToolOutcomeText").toStdString(), takes().takeToolResult()->message);
}

TEST_F(TakeToolLineTest, TheKeyframeBatchShowsItsProgressUntilItClears) {
  showBar();
  KeyframeServices services;
  services.credentials = [](const std::string& provider) -> std::optional<std::string> { return "sk-test-" + provider; };
  NativeImageEndpoints endpoints;
  endpoints.openAI = "http://127.0.0.1:9";
  services.endpoints = endpoints;
  auto& keyframes = studio->keyframes();
  keyframes.services = services;
  NativeKeyframeRequest request;
  request.model = "gpt-image-2.5-flare";
  request.quality = "high";
  // The batch stops at its cost question, so its progress line can be examined before any image is
  // asked for.
  keyframes.startKeyframeBatch({idOf(3), idOf(4)}, request, false, false);
  test::processPendingEvents();
  ASSERT_TRUE(keyframes.keyframeBatchJob());
  ASSERT_TRUE(shown("keyframeBatchGroup"));
  auto* line = find<QLabel>("keyframeBatchText");
  // The tooltip carries the whole text, because the label may have to shorten it.
  EXPECT_EQ(line->toolTip().toStdString(), *keyframes.keyframeBatchJob());
  EXPECT_EQ(line->maximumWidth(), 240);
  EXPECT_LE(line->width(), 240);
  // Measures the drawn text as well as the label. A label of 240 could still hold a longer text
  // and clip it; this makes sure the text itself was shortened.
  EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), 240);

  Events events;
  // Pressed while the cost question is still open. The batch notices only after the answer, so the
  // group has to stay visible until then.
  click("c_45823736a9da0f43");
  EXPECT_TRUE(shown("keyframeBatchGroup")) << "it stays until the batch clears its job";
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return !keyframes.keyframeBatchRunning(); }));
  test::processPendingEvents();
  EXPECT_FALSE(shown("keyframeBatchGroup"));
  ASSERT_TRUE(keyframes.keyframeBatch());
  // Although the cost was approved, both items carry the stop note: the earlier Stop wins over the
  // later approval.
  for (const auto& item : keyframes.keyframeBatch()->items) EXPECT_EQ(item.note, "Stopped before this take.") << item.id;
  EXPECT_EQ(events.names(), std::vector<std::string>{"stop c_45823736a9da0f43"});
}

// ---- Trash count and "Render Selected…"

TEST_F(TakeFilterBarTest, TheTrashCountIsReadOnScreenAndWhenItsKeyChanges) {
  library(120, 3);
  ASSERT_FALSE(finish(takes().deleteTakes({idOf(1), idOf(2)})).failure);
  // Called on the studio and not through the bar, which does not exist yet, so it is not counted.
  // The single read below belongs to the bar's first showing.
  studio->takeActions().refreshTrashCount();
  ASSERT_TRUE(settleShortCalls());
  showBar();
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(trashReads, 1);
  EXPECT_EQ(find<QPushButton>("c_3a241295da236492")->text(), "Trash (2)");

  // Repaints, resizes and other changes of the model read nothing.
  for (int i = 0; i < 3; ++i) {
    bar->repaint();
    bar->resize(1200 + i * 50, 90);
    // A different take each time, so the model really does change on every pass.
    takes().setSelectedTakeIDs({idOf(10 + i)});
    test::processPendingEvents();
  }
  EXPECT_EQ(trashReads, 1);

  // The chapter is part of the key as well. Its takes are not loaded here, so the second read
  // comes from the selection alone, and this chapter's empty trash brings back the plain label and
  // symbol.
  studio->setSelectedChapterID(std::string(chapterB));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(trashReads, 2);
  EXPECT_EQ(find<QPushButton>("c_3a241295da236492")->text(), "Trash");
  EXPECT_EQ(find("c_3a241295da236492")->property("symbol").toString(), "trash");

  bar->hide();
  bar->show();
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(trashReads, 3) << "on screen again";

  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(trashReads, 4) << "the connection is part of the key";
}

TEST_F(TakeFilterBarTest, RenderSelectedAsksForTheReviewOfTheSelection) {
  library();
  showBar();
  auto* render = find<QPushButton>("c_fbd5e4a796948e30");
  EXPECT_FALSE(render->isEnabled());
  EXPECT_EQ(render->text(), "Render Selected\u2026");
  EXPECT_EQ(render->property("symbol").toString(), "play.rectangle.on.rectangle");
  // The prominent look goes with being usable: without a selection the button is neither prominent
  // nor drawn in the highlight colour.
  EXPECT_FALSE(ProminentButtonStyle::prominent(render));
  EXPECT_NE(render->palette().color(QPalette::Button), render->palette().color(QPalette::Active, QPalette::Highlight));
  takes().setSelectedTakeIDs({idOf(1), idOf(2)});
  test::processPendingEvents();
  EXPECT_TRUE(render->isEnabled());
  EXPECT_TRUE(ProminentButtonStyle::prominent(render));

  Events events;
  click("c_fbd5e4a796948e30");
  ASSERT_TRUE(eventually([&] { return studio->renders().renderReview().has_value(); }));
  const auto& review = *studio->renders().renderReview();
  // Compared as a set because the order is not part of the promise. The size check that follows
  // rules out a take listed twice.
  EXPECT_EQ(std::set<std::string>(review.takeIDs.begin(), review.takeIDs.end()),
            (std::set<std::string>{idOf(1), idOf(2)}));
  EXPECT_EQ(review.takeIDs.size(), 2u);
  EXPECT_FALSE(review.stage);
  EXPECT_EQ(events.names(), std::vector<std::string>{"open_render_selected_dialog c_fbd5e4a796948e30"});

  // The two takes are still selected, so it is the connection alone that disables the button now.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  test::processPendingEvents();
  EXPECT_FALSE(render->isEnabled()) << "no connection";
  EXPECT_FALSE(find("c_3a241295da236492")->isEnabled());
}

// ---- Usage events

TEST_F(TakeFilterBarTest, TypingRecordsOneEventWithoutTheText) {
  library();
  showBar();
  Events events;
  type("secret name");
  // Typing is recorded 0.8 s after the last key, much later than the 250 ms of the filter. At 0.79
  // s nothing has been sent; 0.02 s later, at 0.81 s, there is one event for all eleven
  // characters.
  advance(0.79);
  EXPECT_TRUE(events.seen.empty());
  advance(0.02);
  ASSERT_EQ(events.seen.size(), 1u);
  const auto& [event, parameters] = events.seen.front();
  EXPECT_EQ(event, "edit_take_filter");
  EXPECT_EQ(std::get<std::string>(parameters.at("view_name")), "take_filter_bar");
  EXPECT_EQ(std::get<std::string>(parameters.at("control_id")), "c_c2ccd9b6ee29ba4b");
  EXPECT_EQ(std::get<std::string>(parameters.at("control_type")), "text_field");
  EXPECT_FALSE(parameters.count("selection"));
  // Looks at every text parameter, not only the expected ones, so that the typed words cannot slip
  // out under another key. Values of other types are passed over by get_if.
  for (const auto& [key, value] : parameters) {
    if (const auto* written = std::get_if<std::string>(&value)) {
      EXPECT_EQ(written->find("secret"), std::string::npos) << key;
    }
  }
  advance(2.0);
  EXPECT_EQ(events.seen.size(), 1u);
}

TEST_F(TakeFilterBarTest, EveryControlIsNamedByItsId) {
  library();
  showBar();
  takes().setCastFilter(CastFilter{{"Ada"}, {}, false, false});
  test::processPendingEvents();
  // findChild() also finds hidden widgets, so the stop and dismiss controls are checked although
  // no job is running.
  for (const char* id : {"c_c2ccd9b6ee29ba4b", "c_8b57b102de324cc6", "c_5c8983547a0df210", "c_8b57b202de324e79",
                         "c_4ad68344fed750b4", "c_264a2f97a16ceea5", "c_9318119123b04ec0", "c_61e044daec609827",
                         "c_45823736a9da0f43", "c_45823636a9da0d90", "c_57dd1971eb35a15d", "c_3a241295da236492",
                         "c_fbd5e4a796948e30"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(bar->findChild<QWidget*>(id));
  }
  // A tool button's action carries the id as well.
  for (const char* id : {"c_8b57b102de324cc6", "c_5c8983547a0df210", "c_8b57b202de324e79", "c_57dd1971eb35a15d"}) {
    SCOPED_TRACE(id);
    auto* button = bar->findChild<QToolButton*>(id);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->defaultAction()->objectName(), id);
  }
}

// ---- Sheets through the registry

TEST_F(TakeFilterBarTest, SheetsOpenFromTheRegistryWithTheSelection) {
  library();
  showBar();
  takes().setSelectedTakeIDs({idOf(5), idOf(6)});
  // No factory: nothing opens.
  bar->present(TakeToolbarSheet::subjectSwap);
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::subjectSwap));

  registerStandIn(TakeToolbarSheet::subjectSwap);
  bar->present(TakeToolbarSheet::subjectSwap);
  EXPECT_TRUE(bar->presenting(TakeToolbarSheet::subjectSwap));
  bar->present(TakeToolbarSheet::subjectSwap);
  // The second present() is ignored while the sheet is open. Two factory calls would have left two
  // entries.
  ASSERT_EQ(made.size(), 1u) << "one sheet while it is open";
  EXPECT_EQ(std::set<std::string>(made[0].begin(), made[0].end()), (std::set<std::string>{idOf(5), idOf(6)}));
  // Deleted without accept() or reject(), so the bar has to notice the destruction itself.
  delete bar->findChild<QDialog*>("standInSheet");
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::subjectSwap)) << "even a sheet destroyed lowers its flag";

  // The take tool sheet holds its tool until it closes.
  registerStandIn(TakeToolbarSheet::takeTool);
  bar->presentTool(NativeTakeTool::removeSoundEffects);
  EXPECT_EQ(bar->tool(), std::optional<NativeTakeTool>(NativeTakeTool::removeSoundEffects));
  bar->findChild<QDialog*>("standInSheet")->reject();
  test::processPendingEvents();
  EXPECT_FALSE(bar->tool());

  // The review sheet follows the studio's request both ways.
  registerStandIn(TakeToolbarSheet::keyframeReview);
  studio->keyframes().setKeyframeBatchReviewRequested(true);
  test::processPendingEvents();
  ASSERT_TRUE(bar->presenting(TakeToolbarSheet::keyframeReview));
  // Closing the sheet has to lower the request in the model as well. Otherwise raising it again
  // below would be no change, and the sheet would not come back.
  bar->findChild<QDialog*>("standInSheet")->reject();
  test::processPendingEvents();
  EXPECT_FALSE(studio->keyframes().keyframeBatchReviewRequested());
  studio->keyframes().setKeyframeBatchReviewRequested(true);
  test::processPendingEvents();
  ASSERT_TRUE(bar->presenting(TakeToolbarSheet::keyframeReview));
  // The other direction: withdrawing the request closes a sheet that is still open.
  studio->keyframes().setKeyframeBatchReviewRequested(false);
  test::processPendingEvents();
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::keyframeReview));
}


// ---- As a new user would

TEST_F(TakeFilterBarTest, ANewUserFiltersClearsAndSelectsInTheWindow) {
  std::filesystem::create_directories(mediaRoot());
  {
    // An engine of its own stores the chapter and is closed before the window opens, so that the
    // studio finds it on connecting. This test uses neither library() nor showBar().
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    save(writer, test::chapterDocument(chapterA, 120), 0);
    writer.close();
  }
  StudioView window(*studio);
  window.show();
  // The studio is not connected yet; this click makes the connection that library() makes in the
  // other tests.
  QTest::mouseClick(window.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = window.sidebar()->list();
  // The list fills in the background. The wait is for one top-level row with the single chapter
  // below it, since item(0) and child(0) are used next.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  QTreeWidgetItem* row = list->topLevelItem(0)->child(0);
  // The row has to be scrolled into view first: the click goes to a point in the viewport, and the
  // viewport is what receives mouse events in a Qt item view.
  list->scrollToItem(row);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return studio->totalTakes() == 120 && !studio->loading(); }));
  ASSERT_TRUE(settleShortCalls());

  auto* toolbar = window.findChild<TakeFilterBar*>();
  ASSERT_TRUE(toolbar && toolbar->isVisible());
  auto label = [&](const char* name) { return toolbar->findChild<QLabel*>(name)->text(); };
  // The same checks as click(), but on the window's own bar. An ASSERT in here leaves only the
  // lambda, not the test.
  auto press = [&](const char* id) {
    auto* button = toolbar->findChild<QAbstractButton*>(id);
    ASSERT_TRUE(button && button->isVisible() && button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
    test::processPendingEvents();
  };
  EXPECT_EQ(label("takeCounts"), "All 120 takes");

  // A take number: the counts change once typing pauses, not before.
  auto* field = toolbar->findChild<QLineEdit*>("c_c2ccd9b6ee29ba4b");
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClicks(field, "42");
  advance(0.1);
  EXPECT_EQ(label("takeCounts"), "All 120 takes");
  // 0.35 s after the last key in all, past the 250 ms wait. Of the 120 takes only one matches
  // "42".
  advance(0.25);
  EXPECT_EQ(label("takeCounts"), "1 of 120 shown");
  EXPECT_EQ(toolbar->findChild<QPushButton*>("c_9318119123b04ec0")->text(), "Select Visible");

  press("c_8b57b102de324cc6");
  EXPECT_EQ(field->text(), "");
  advance(0.25);
  EXPECT_EQ(label("takeCounts"), "All 120 takes");

  // The filter has been cleared and applied, so the button again stands for the whole chapter and
  // not just the one match.
  press("c_9318119123b04ec0");
  ASSERT_TRUE(eventually([&] { return studio->selectedTakeIDs().size() == 120; }));
  test::processPendingEvents();
  EXPECT_EQ(label("selectedCount"), "120 selected");
  EXPECT_TRUE(toolbar->findChild<QWidget*>("c_fbd5e4a796948e30")->isEnabled());
  press("c_61e044daec609827");
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_FALSE(toolbar->findChild<QWidget*>("selectedCount")->isVisible());
  EXPECT_FALSE(toolbar->findChild<QWidget*>("c_61e044daec609827")->isEnabled());
  // The message is built only when the check fails, so the error is dereferenced only when there
  // is one.
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_FALSE(window.findChild<QWidget*>("errorBanner")->isVisible());
  // Lets calls still under way finish before the window goes out of scope.
  ASSERT_TRUE(settleShortCalls());
}

}  // namespace
}  // namespace vb

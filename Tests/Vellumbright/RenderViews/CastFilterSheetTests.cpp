/*
 * Exercises the sheet that filters a chapter's takes by characters and objects, mostly opened from
 * the toolbar over a library with a known cast. A choice starts a pause on the test clock, and
 * when it ends one engine query counts the matching takes; confirming stores the filter in the
 * studio. The fixture wraps that query to count its calls, so tests can tell a displayed number
 * from a query really made. The match mode and the speaking switch live in the user defaults,
 * which outlast a test and are therefore cleared around each one.
 */
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "../PoolHold.hpp"
#include "TakeToolbarTestSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/RenderViews/CastFilterSheet.hpp"
#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
using CastFilter = StudioModel::CastFilter;

// Expected both from error() and in the label that shows it.
const char* const noEngine = "Start the engine and select a chapter first.";

// Ten takes: Anna speaks in takes 3, 5 and 7 and is silent in 9; Ben speaks in take 1 and is
// silent in take 3; the lamp of take 2 is "lamp 2".
void cast(nlohmann::json& chapter) {
  // Both lists are out of order on purpose, so the sorted columns cannot come from the chapter's
  // own order.
  chapter["characters"] = {{{"name", "Ben"}}, {{"name", "Anna"}}};
  chapter["objects"] = {{{"name", "Lamp 10"}}, {{"name", "lamp 2"}}, {{"name", "Desk lamp"}}, {{"name", "Lamppost"}}};
  auto& shots = chapter["shots"];
  // Takes count from 1 and the array from 0: take 3 is shots[2], and shots[8] below is take 9.
  for (int number : {3, 5, 7}) shots[number - 1]["role"] = "Anna";
  shots[8]["silentCharacters"] = {"Anna"};
  shots[0]["role"] = "Ben";
  shots[2]["silentCharacters"] = {"Ben"};
  shots[1]["objectNames"] = {"lamp 2"};
}

// Shared helpers find the sheet's parts by object name, act on them as a user would, and read back
// what is shown. The expected numbers in the tests follow from cast(): Anna matches takes 3, 5, 7
// and 9, or only the first three when just speaking counts; Ben matches 1 and 3; the lamp matches
// 2.
class CastFilterSheetTest : public test::TakeToolbarFixture {
 protected:
  void SetUp() override {
    TakeToolbarFixture::SetUp();
    // Cleared here as well as in TearDown, since a run that broke off may have left its settings
    // behind.
    clearSettings();
    CastFilterSheet::registerIn(sheets);
  }
  void TearDown() override {
    // Sheets are top-level windows, and a test may end with one still open. They go before the
    // base class takes its fixture down, because they work on its studio.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "castFilterSheet") delete widget;
    }
    TakeToolbarFixture::TearDown();
    clearSettings();
  }
  static void clearSettings() {
    platform::UserDefaults::standard().remove(CastFilterSheet::matchAllKey);
    platform::UserDefaults::standard().remove(CastFilterSheet::speakingOnlyKey);
  }

  // The sheet as "Filter by Cast…" opens it, loaded, with the engine's take match counted.
  CastFilterSheet* openSheet(bool loaded = true) {
    // Goes through the toolbar button, so the bar's wiring is tested too. Gives null when no sheet
    // appears, which callers assert on before using it.
    QTest::mouseClick(inBar<QPushButton>("c_4ad68344fed750b4"), Qt::LeftButton);
    processPendingEvents();
    auto* sheet = test::shownWindow<CastFilterSheet>("castFilterSheet");
    if (!sheet) return nullptr;
    // Put in after the sheet is open, yet early enough: a count waits for its pause, and the clock
    // has not moved since the click. The wrapper still asks the real engine.
    sheet->linkedTakes = [this](NativeEngine& engine, const std::string& chapterID,
                                const std::vector<NativeLinkedAsset>& assets, bool matchAll, bool speakingOnly) {
      ++linkedCalls;
      return linkedTakeIDs(engine, chapterID, assets, matchAll, speakingOnly);
    };
    // With loaded set to false the sheet is handed back while its cast may still be on the way.
    if (loaded) eventually([&] { return !sheet->loading(); });
    return sheet;
  }

  // A sheet of its own, for a studio whose engine may not run.
  std::unique_ptr<CastFilterSheet> bareSheet() {
    // Owned by the caller, so it is gone at the end of the test body, before TearDown deletes the
    // sheets that are left. Its queries are not wrapped, so linkedCalls does not count them.
    auto sheet = std::make_unique<CastFilterSheet>(*studio);
    sheet->show();
    eventually([&] { return !sheet->loading(); });
    return sheet;
  }

  // Rows, header button and empty text carry the same object names in both columns, so each lookup
  // starts from the column's own widget.
  static QWidget* columnOf(QDialog* sheet, const char* column) { return sheet->findChild<QWidget*>(column); }

  // Matches the row's name property and not its visible text. Gives null for a name that has no
  // row at the moment, for instance because the search leaves it out.
  static QCheckBox* box(QDialog* sheet, const char* column, const std::string& name) {
    for (auto* found : columnOf(sheet, column)->findChildren<QCheckBox*>(CastFilterSheet::rowCheckboxID)) {
      if (found->property("name").toString().toStdString() == name) return found;
    }
    return nullptr;
  }

  // Gives the names in the order of the child widgets. It does not ask whether a row is visible,
  // so a row the search leaves out must have no checkbox in the column at all.
  static std::vector<std::string> shownRows(QDialog* sheet, const char* column) {
    std::vector<std::string> names;
    for (auto* found : columnOf(sheet, column)->findChildren<QCheckBox*>(CastFilterSheet::rowCheckboxID)) {
      names.push_back(found->property("name").toString().toStdString());
    }
    return names;
  }

  // One line for each row, in the same order as shownRows().
  static std::vector<std::string> details(QDialog* sheet, const char* column) {
    std::vector<std::string> lines;
    for (auto* label : columnOf(sheet, column)->findChildren<QLabel*>("castRowDetail")) {
      lines.push_back(label->text().toStdString());
    }
    return lines;
  }

  static void tick(QDialog* sheet, const char* column, const std::string& name) {
    QCheckBox* found = box(sheet, column, name);
    ASSERT_TRUE(found) << name;
    // The click lands 8 pixels from the left edge, on the box itself, because the middle of a wide
    // row may lie beyond its label.
    QTest::mouseClick(found, Qt::LeftButton, {}, QPoint(8, found->height() / 2));
    processPendingEvents();
  }

  static QPushButton* header(QDialog* sheet, const char* column) {
    return columnOf(sheet, column)->findChild<QPushButton*>(CastFilterSheet::headerButtonID);
  }

  static std::string countText(QDialog* sheet) {
    return sheet->findChild<QLabel*>("castMatchCount")->text().toStdString();
  }

  template <class T = QWidget>
  static T* control(QDialog* sheet, const char* id) {
    return sheet->findChild<T*>(id);
  }

  // Lets the count's pause pass and its engine call answer.
  bool counted(CastFilterSheet* sheet, const std::string& text) {
    // Moves the clock by exactly the pause and then awaits the text, as the engine's answer comes
    // later. When several choices were made, the full pause counts from the last of them.
    timers->advance(CastFilterSheet::countPause);
    return eventually([&] { return countText(sheet) == text; });
  }

  // Atomic because the wrapped query may run on a pool thread while the test reads the number.
  std::atomic<int> linkedCalls{0};
};

TEST_F(CastFilterSheetTest, WithNothingChosenItCountsNothingAndListsTheCastSorted) {
  library(10, 3, cast);
  showBar();
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  // Longer than the pause of a count, so a query wrongly started on opening would have gone out by
  // the check of linkedCalls below.
  timers->advance(1.0);
  processPendingEvents();
  EXPECT_EQ(countText(sheet), "Choose at least one character or object.");
  EXPECT_EQ(control<QPushButton>(sheet, CastFilterSheet::confirmID)->text(), "Show 0 Takes");
  EXPECT_FALSE(control(sheet, CastFilterSheet::confirmID)->isEnabled());
  EXPECT_FALSE(control(sheet, CastFilterSheet::clearChoicesID)->isEnabled());
  EXPECT_FALSE(control(sheet, CastFilterSheet::pickerID)->isEnabled());
  EXPECT_FALSE(control(sheet, CastFilterSheet::speakingOnlyID)->isEnabled());
  EXPECT_FALSE(control(sheet, CastFilterSheet::clearFilterID)->isVisible()) << "no filter is stored";
  EXPECT_EQ(linkedCalls.load(), 0);

  EXPECT_EQ(shownRows(sheet, "castCharacters"), (std::vector<std::string>{"Anna", "Ben"}));
  // Speaking and silent takes are counted apart: Anna has three and one, Ben has take 1 and his
  // silent take 3.
  EXPECT_EQ(details(sheet, "castCharacters"), (std::vector<std::string>{"Speaks in 3 \u00b7 appears silently in 1",
                                                                        "Speaks in 1 \u00b7 appears silently in 1"}));
  // Names as a file browser sorts them: case ignored, numbers by their value.
  EXPECT_EQ(shownRows(sheet, "castObjects"), (std::vector<std::string>{"Desk lamp", "lamp 2", "Lamp 10", "Lamppost"}));
  EXPECT_EQ(details(sheet, "castObjects"), (std::vector<std::string>{"Linked to 0 takes", "Linked to 1 take",
                                                                     "Linked to 0 takes", "Linked to 0 takes"}));
}

TEST_F(CastFilterSheetTest, TheSearchShowsMatchingNamesAndTheColumnButtonActsOnThemOnly) {
  library(10, 3, cast);
  showBar();
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  auto* search = control<QLineEdit>(sheet, CastFilterSheet::searchID);
  struct Case {
    const char* typed;
    std::vector<std::string> characters;
    std::vector<std::string> objects;
  };
  // The search ignores case, matches anywhere in a name and trims the ends. Blanks alone therefore
  // filter nothing, and a name typed with blanks around it is still found.
  const std::vector<Case> cases{
      {"LAMP", {}, {"Desk lamp", "lamp 2", "Lamp 10", "Lamppost"}},
      {"  \t ", {"Anna", "Ben"}, {"Desk lamp", "lamp 2", "Lamp 10", "Lamppost"}},
      {" ann\t", {"Anna"}, {}},
      {"post", {}, {"Lamppost"}},
  };
  // The checks after the loop rely on the last case, which leaves one object and no character
  // listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    search->clear();
    QTest::keyClicks(search, c.typed);
    processPendingEvents();
    EXPECT_EQ(shownRows(sheet, "castCharacters"), c.characters);
    EXPECT_EQ(shownRows(sheet, "castObjects"), c.objects);
  }
  // "post" is still typed: the empty column says so, and its button cannot act.
  EXPECT_EQ(columnOf(sheet, "castCharacters")->findChild<QLabel*>("castColumnEmpty")->text(), "No matches.");
  EXPECT_FALSE(header(sheet, "castCharacters")->isEnabled());
  EXPECT_EQ(header(sheet, "castObjects")->text(), "All");
  QTest::mouseClick(header(sheet, "castObjects"), Qt::LeftButton);
  // Three lamps and no character are hidden by the search, so All ticks only the one row listed.
  // The button then reads None and unticks that same row.
  EXPECT_EQ(sheet->chosenObjects(), (std::set<std::string>{"Lamppost"})) << "hidden rows are never touched";
  EXPECT_EQ(header(sheet, "castObjects")->text(), "None");
  EXPECT_TRUE(control(sheet, CastFilterSheet::clearChoicesID)->isEnabled());
  QTest::mouseClick(header(sheet, "castObjects"), Qt::LeftButton);
  EXPECT_TRUE(sheet->chosenObjects().empty());
  // The clock is not moved in this test, so no pause can end and the clicks on the header make no
  // query either.
  EXPECT_EQ(linkedCalls.load(), 0) << "typing never counts";
}

TEST_F(CastFilterSheetTest, ChoosingACharacterCountsHerTakesAndConfirmingFiltersTheTakeList) {
  library(10, 3, cast);
  showBar();
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  tick(sheet, "castCharacters", "Anna");
  // The text already switches from the request to choose something to a number, before a query has
  // given one.
  EXPECT_EQ(countText(sheet), "0 matching takes") << "nothing is counted before the pause";
  ASSERT_TRUE(counted(sheet, "4 matching takes"));
  // Take 9 is included although Anna is silent there, since the speaking switch is still off.
  EXPECT_EQ(sheet->matches(), (std::vector<std::string>{test::takeID(3), test::takeID(5), test::takeID(7), test::takeID(9)}));
  EXPECT_EQ(linkedCalls.load(), 1);

  // On its box: the toggle spans the sheet, its label only part of it.
  auto* speaking = control(sheet, CastFilterSheet::speakingOnlyID);
  QTest::mouseClick(speaking, Qt::LeftButton, {}, QPoint(8, speaking->height() / 2));
  // With the switch on, take 9 drops out and takes 3, 5 and 7 remain.
  ASSERT_TRUE(counted(sheet, "3 matching takes"));
  EXPECT_EQ(control<QPushButton>(sheet, CastFilterSheet::confirmID)->text(), "Show 3 Takes");
  EXPECT_EQ(platform::UserDefaults::standard().boolean(CastFilterSheet::speakingOnlyKey), true);

  const auto selectedBefore = studio->selectedTakeIDs();
  // Return confirms as the button does: the sheet closes and its choices become the studio's
  // filter.
  QTest::keyClick(sheet, Qt::Key_Return);
  processPendingEvents();
  EXPECT_FALSE(test::shownWindow("castFilterSheet"));
  ASSERT_TRUE(studio->castFilter());
  // The fields are characters, objects, match all and speaking only, in this order.
  EXPECT_EQ(*studio->castFilter(), (CastFilter{{"Anna"}, {}, false, true}));
  EXPECT_EQ(studio->selectedTakeIDs(), selectedBefore) << "the sheet leaves the selection alone";
  EXPECT_EQ(inBar<QToolButton>("c_5c8983547a0df210")->text(), "Anna \u00b7 speaking");
  // The list does not follow at once: the clock has to move on and an answer has to arrive before
  // the counts change.
  timers->advance(0.25);
  ASSERT_TRUE(eventually([&] { return inBar<QLabel>("takeCounts")->text() == "3 of 10 shown"; }));

  // Opening again ticks Anna and keeps the switch.
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(box(sheet, "castCharacters", "Anna")->isChecked());
  EXPECT_TRUE(control<QCheckBox>(sheet, CastFilterSheet::speakingOnlyID)->isChecked());
  EXPECT_TRUE(control(sheet, CastFilterSheet::clearFilterID)->isVisible());
  QTest::mouseClick(control(sheet, CastFilterSheet::clearFilterID), Qt::LeftButton);
  EXPECT_FALSE(studio->castFilter());
  EXPECT_EQ(platform::UserDefaults::standard().boolean(CastFilterSheet::speakingOnlyKey), true)
      << "clearing the filter keeps the settings";
}

TEST_F(CastFilterSheetTest, TicksInQuickSuccessionMakeOneQueryAfterTheLast) {
  library(10, 3, cast);
  showBar();
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  tick(sheet, "castCharacters", "Anna");
  timers->advance(0.05);
  tick(sheet, "castCharacters", "Ben");
  timers->advance(0.05);
  tick(sheet, "castObjects", "lamp 2");
  // The clock is now 0.2 s past the first tick but only 0.1 s past the last, and no query may have
  // gone out yet.
  timers->advance(0.1);
  processPendingEvents();
  EXPECT_EQ(linkedCalls.load(), 0);
  // Any of the three will do: Anna's 3, 5, 7 and 9, Ben's 1 and 3 and the lamp's 2 make six takes,
  // as take 3 is shared.
  ASSERT_TRUE(counted(sheet, "6 matching takes")) << countText(sheet);
  EXPECT_EQ(linkedCalls.load(), 1);
  // All together: no take has Anna, Ben and the lamp.
  auto* every = control(sheet, "castMatchAll");
  // Take 3 has both Anna and Ben but not the lamp, so matching all of them leaves nothing and the
  // sheet cannot be confirmed.
  QTest::mouseClick(every, Qt::LeftButton, {}, QPoint(8, every->height() / 2));
  ASSERT_TRUE(counted(sheet, "0 matching takes"));
  EXPECT_EQ(linkedCalls.load(), 2);
  EXPECT_FALSE(control(sheet, CastFilterSheet::confirmID)->isEnabled());
  EXPECT_EQ(platform::UserDefaults::standard().boolean(CastFilterSheet::matchAllKey), true);
}

TEST_F(CastFilterSheetTest, StoredChoicesAndSettingsFollowTheRulesOfTheMatch) {
  library(10, 3, cast);
  showBar();
  auto& defaults = platform::UserDefaults::standard();

  // A stored filter of one name, any of them: the saved match mode follows it.
  defaults.set(CastFilterSheet::matchAllKey, true);
  // The setting says all while the stored filter says any. On opening the filter wins, and the
  // setting is rewritten to agree with it.
  takes().setCastFilter(CastFilter{{"Anna"}, {}, false, false});
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(defaults.boolean(CastFilterSheet::matchAllKey), false);
  EXPECT_TRUE(box(sheet, "castCharacters", "Anna")->isChecked());
  ASSERT_TRUE(counted(sheet, "4 matching takes"));
  QTest::mouseClick(control(sheet, CastFilterSheet::cancelID), Qt::LeftButton);
  // Cancelling leaves the stored filter as it was.
  EXPECT_EQ(*studio->castFilter(), (CastFilter{{"Anna"}, {}, false, false}));
  // With no filter stored, the next opening has only the saved setting to go by.
  takes().setCastFilter(std::nullopt);

  // One name while "All of them together" is saved: the picker keeps it but cannot be used.
  defaults.set(CastFilterSheet::matchAllKey, true);
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  tick(sheet, "castCharacters", "Anna");
  ASSERT_TRUE(counted(sheet, "4 matching takes"));
  EXPECT_FALSE(control(sheet, CastFilterSheet::pickerID)->isEnabled());
  EXPECT_TRUE(control<QRadioButton>(sheet, "castMatchAll")->isChecked());
  QTest::mouseClick(control(sheet, CastFilterSheet::confirmID), Qt::LeftButton);
  // The picker still shows all, but with a single name the mode makes no difference, so the filter
  // is stored with match all off.
  EXPECT_EQ(*studio->castFilter(), (CastFilter{{"Anna"}, {}, false, false}));
  takes().setCastFilter(std::nullopt);

  // Only an object while "Characters only where they speak" is on.
  defaults.set(CastFilterSheet::speakingOnlyKey, true);
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  tick(sheet, "castObjects", "lamp 2");
  ASSERT_TRUE(counted(sheet, "1 matching take"));
  // The switch concerns characters only. With just an object chosen it is disabled, and the filter
  // below is stored with speaking only off although the setting is on.
  EXPECT_FALSE(control(sheet, CastFilterSheet::speakingOnlyID)->isEnabled());
  EXPECT_EQ(control<QPushButton>(sheet, CastFilterSheet::confirmID)->text(), "Show 1 Take");
  QTest::mouseClick(control(sheet, CastFilterSheet::confirmID), Qt::LeftButton);
  EXPECT_EQ(*studio->castFilter(), (CastFilter{{}, {"lamp 2"}, false, false}));

  // A stored name the chapter no longer has counts as chosen but is never asked for.
  takes().setCastFilter(CastFilter{{"Zora"}, {}, false, false});
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  // The unknown name has no row to untick, so clearing the choices is the way to get rid of it.
  EXPECT_TRUE(control(sheet, CastFilterSheet::clearChoicesID)->isEnabled());
  ASSERT_TRUE(counted(sheet, "0 matching takes"));
  EXPECT_FALSE(control(sheet, CastFilterSheet::confirmID)->isEnabled());
  QTest::keyClick(sheet, Qt::Key_Escape);
  processPendingEvents();
  EXPECT_FALSE(test::shownWindow("castFilterSheet"));
}

TEST_F(CastFilterSheetTest, ACountWhosePauseEndsBeforeTheCastArrivesAsksForTheRowsOnceTheyAreThere) {
  library(10, 3, cast);
  showBar();
  takes().setCastFilter(CastFilter{{"Anna"}, {}, false, false});
  CastFilterSheet* sheet = nullptr;
  {
    // Taken before the sheet opens, so the call that loads the cast has to queue behind the busy
    // threads.
    test::PoolHold held(studio->pools().shortCalls);
    // Must not wait for loading to end, which cannot happen while the pool is held.
    sheet = openSheet(false);
    ASSERT_TRUE(sheet);
    // The pause ends while there are no rows yet, so the stored name cannot be matched to anything
    // that could be asked for.
    timers->advance(CastFilterSheet::countPause);
    processPendingEvents();
    ASSERT_TRUE(sheet->loading()) << "the cast is still on its way";
  }
  // The clock is not moved again: the arrival of the cast alone has to start the count that was
  // due.
  ASSERT_TRUE(eventually([&] { return countText(sheet) == "4 matching takes"; })) << countText(sheet);
  // One call in all, so the pause that ended early neither sent an empty query nor caused a second
  // one.
  EXPECT_EQ(linkedCalls.load(), 1);
  EXPECT_TRUE(control(sheet, CastFilterSheet::confirmID)->isEnabled());
}

TEST_F(CastFilterSheetTest, EveryControlRecordsItsEventBeforeItActs) {
  library(10, 3, cast);
  showBar();
  // Created before the sheet opens, so nothing the sheet records is missed.
  test::ToolbarEvents events;
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  QTest::keyClicks(control<QLineEdit>(sheet, CastFilterSheet::searchID), "an");
  // The search is recorded only after a pause in typing, so the two letters make one event.
  timers->advance(0.8);
  processPendingEvents();
  tick(sheet, "castCharacters", "Anna");
  auto* speaking = control(sheet, CastFilterSheet::speakingOnlyID);
  QTest::mouseClick(speaking, Qt::LeftButton, {}, QPoint(8, speaking->height() / 2));
  // Only Anna is listed and she is ticked, so the button unticks her. That gives a header event
  // and leaves no character chosen.
  QTest::mouseClick(header(sheet, "castCharacters"), Qt::LeftButton);
  control<QLineEdit>(sheet, CastFilterSheet::searchID)->clear();
  // The blank is trimmed away and brings all rows back, which the next ticks need because no
  // object contains the earlier text. The clock stays still from here on, so this typing adds no
  // second search event.
  QTest::keyClicks(control<QLineEdit>(sheet, CastFilterSheet::searchID), " ");
  tick(sheet, "castObjects", "lamp 2");
  // The second name chosen makes the match picker usable; with fewer than two it would be
  // disabled.
  tick(sheet, "castCharacters", "Ben");
  auto* every = control(sheet, "castMatchAll");
  QTest::mouseClick(every, Qt::LeftButton, {}, QPoint(8, every->height() / 2));
  QTest::mouseClick(control(sheet, CastFilterSheet::clearChoicesID), Qt::LeftButton);
  QTest::mouseClick(control(sheet, CastFilterSheet::cancelID), Qt::LeftButton);
  const std::string change = "change_cast_selection_option ";
  // The order follows the actions above: search, Anna, the switch, the header, lamp, Ben, picker,
  // clear and cancel.
  EXPECT_EQ(events.names("cast_filter_sheet"),
            (std::vector<std::string>{change + CastFilterSheet::searchID, change + CastFilterSheet::rowCheckboxID,
                                      change + CastFilterSheet::speakingOnlyID, change + CastFilterSheet::headerButtonID,
                                      change + CastFilterSheet::rowCheckboxID, change + CastFilterSheet::rowCheckboxID,
                                      change + CastFilterSheet::pickerID,
                                      change + CastFilterSheet::clearChoicesID,
                                      std::string("cancel ") + CastFilterSheet::cancelID}));
  // Switches carry their new value; the typed text is never sent.
  for (const auto& [event, parameters] : events.seen) {
    // Within the loop this name hides the fixture's control() helper.
    const auto control = std::get<std::string>(parameters.at("control_id"));
    if (control == CastFilterSheet::searchID) {
      EXPECT_EQ(parameters.count("selection"), 0u);
    }
    if (control == CastFilterSheet::pickerID) {
      // The choice is sent as text, here for matching all of the names.
      EXPECT_EQ(std::get<std::string>(parameters.at("selection")), "true");
    }
  }
}

TEST_F(CastFilterSheetTest, WithoutTheEngineItSaysWhatIsMissing) {
  // The engine is not started in this test, so loading ends with an error instead of a cast.
  auto sheet = bareSheet();
  EXPECT_EQ(sheet->error(), std::optional<std::string>(noEngine));
  auto* error = sheet->findChild<QLabel*>("castFilterError");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text().toStdString(), noEngine);
  for (const char* column : {"castCharacters", "castObjects"}) {
    // An empty column with no search typed has its own wording, different from the one for a
    // search that finds nothing.
    EXPECT_EQ(columnOf(sheet.get(), column)->findChild<QLabel*>("castColumnEmpty")->text(), "None in this chapter.");
  }
}

}  // namespace
}  // namespace vb

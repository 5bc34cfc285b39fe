/*
 * Drives the take trash sheet as a user would, over a real library, and checks both what the sheet
 * shows and what the library, the media folder and the activity list hold afterwards. A test
 * builds its library and trashes some takes first, then opens the sheet from the toolbar, whose
 * Trash button has to be enabled for that. Restoring and deleting run asynchronously, so a press
 * is followed by settle(), which lets events run until the sheet is neither loading nor working.
 * Some tests go round the sheet and change the trash through the engine, so that the sheet's list
 * no longer matches what is stored.
 */
#include "Vellumbright/RenderViews/TakeTrashSheet.hpp"

#include <QListView>
#include <QStackedWidget>

#include "Platform/DateText.hpp"
#include "TakeToolbarTestSupport.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using test::takeID;
using test::tasks::finish;
namespace fs = std::filesystem;

// Object name of the toolbar button that opens the sheet; its text carries the number of trashed
// takes, as in "Trash (1)".
constexpr const char* trashButton = "c_3a241295da236492";
const char* const noLongerInTrash = "Those takes are no longer in the trash.";

// The helpers that read or press parts of the sheet go through `sheet`, so they need openTrash()
// first; trash() and trashedIDs() work without it.
class TakeTrashSheetTest : public test::TakeToolbarFixture {
 protected:
  // Takes go by number, so 7 deletes "take-6". All of them go in one call and so count as one
  // deletion, which is why the sheet then lists them by take number. A failed ASSERT in a helper
  // like this one leaves the helper only, and the test goes on.
  void trash(std::vector<int> numbers) {
    std::vector<std::string> ids;
    for (int number : numbers) ids.push_back(takeID(number));
    auto moved = finish(takes().deleteTakes(ids));
    // The message is built only when the assertion fails, so `failure` is dereferenced only when
    // it is set.
    ASSERT_FALSE(moved.failure) << *moved.failure;
    ASSERT_TRUE(settleShortCalls());
  }

  // The toolbar with the app's trash sheet, and the sheet opened from its Trash button.
  void openTrash(bool waitForList = true) {
    // The bar works from the address of `sheets`, so the registry must hold the trash sheet before
    // the button is clicked.
    TakeTrashSheet::registerIn(sheets);
    showBar();
    auto* button = inBar<QPushButton>(trashButton);
    ASSERT_TRUE(button && button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    test::processPendingEvents();
    // The sheet is found among the bar's children, so resetting the bar in TearDown destroys a
    // sheet that is still there.
    sheet = bar->findChild<TakeTrashSheet*>();
    ASSERT_TRUE(sheet && sheet->isVisible());
    if (waitForList) settle();
  }

  // Events are processed inside the wait because the sheet's loads and actions finish through the
  // event loop. A null `sheet` counts as settled, but the pointer does not turn null by itself, so
  // call this only while the sheet exists.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      test::processPendingEvents();
      return !sheet || (!sheet->loading() && !sheet->working());
    }));
    ASSERT_TRUE(settleShortCalls());
  }

  // A missing part fails the test under its name without stopping it. Callers that use the result
  // at once, such as enabled(), rely on the part being there.
  template <class T = QWidget>
  T* part(const char* name) const {
    T* found = sheet->findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  QPushButton* button(const char* id) const { return part<QPushButton>(id); }
  bool enabled(const char* id) const { return button(id)->isEnabled(); }
  // A click on a disabled button does nothing, so the state is checked first; otherwise a later
  // check would fail far from the cause. A question raised by the press is still open when this
  // returns.
  void press(const char* id) {
    auto* pressed = button(id);
    ASSERT_TRUE(pressed && pressed->isVisible() && pressed->isEnabled()) << id;
    QTest::mouseClick(pressed, Qt::LeftButton);
    test::processPendingEvents();
  }

  QListView* list() const { return part<QListView>("takeTrashList"); }
  int rows() const { return list()->model()->rowCount(); }
  // Looks a take up by its id, since its row changes as others leave the trash. A take that is not
  // listed gives an invalid index.
  QModelIndex rowOf(int number) const {
    for (int row = 0; row < rows(); ++row) {
      const QModelIndex index = list()->model()->index(row, 0);
      if (index.data(TakeTrashSheet::idRole).toString().toStdString() == takeID(number)) return index;
    }
    return {};
  }
  QString shown(int row, int role) const { return list()->model()->index(row, 0).data(role).toString(); }
  // An invalid index has no data and reads as 0, so a take that is not listed counts as unticked.
  bool ticked(int number) const { return rowOf(number).data(Qt::CheckStateRole).toInt() == Qt::Checked; }
  // A click on the row away from its checkbox, or on the checkbox itself.
  void clickRow(int number, bool onCheckbox = false) {
    const QModelIndex index = rowOf(number);
    ASSERT_TRUE(index.isValid()) << number;
    // A row scrolled out of view has its rectangle outside the viewport, and the click would miss
    // it.
    list()->scrollTo(index);
    const QRect rect = list()->visualRect(index);
    // For a row 600 wide and 60 high at the origin, the checkbox point is (16, 16) and the other
    // is (399, 29), well away from the checkbox.
    const QPoint at = onCheckbox ? rect.topLeft() + QPoint(10 + 6, 10 + 6) : rect.center() + QPoint(100, 0);
    // visualRect() is in the viewport's coordinates, so the viewport gets the click and not the
    // list around it.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, at);
    test::processPendingEvents();
  }
  // The name of the page on show: "trashLoading", "trashEmpty" or, once there are rows,
  // "takeTrashList".
  QString area() const { return part<QStackedWidget>("trashArea")->currentWidget()->objectName(); }
  // No value means that no error is on screen. A label inside a hidden sheet is not visible
  // either, so ask only while the sheet is shown.
  std::optional<QString> errorShown() const {
    auto* label = part<QLabel>("trashError");
    if (!label->isVisible()) return std::nullopt;
    return label->text();
  }

  // Reads the library and not the sheet's model, so it shows what was really stored even when the
  // list is out of date.
  std::set<std::string> trashedIDs(const char* chapterID = chapterA) {
    std::set<std::string> ids;
    for (const auto& take : trashedTakes(*engine(), chapterID)) ids.insert(take.id);
    return ids;
  }

  // Set by openTrash() and borrowed from the bar's children; a test must not delete it.
  TakeTrashSheet* sheet = nullptr;
};

// ---- What the sheet shows

TEST_F(TakeTrashSheetTest, AnEmptyTrashShowsItsEmptyState) {
  library();
  {
    TakeTrashSheet opening(*studio);
    {
      // The engine busy elsewhere: the list is still being read.
      auto busy = engine()->serialise();
      // While `busy` is held the load cannot finish, so the loading page can be checked however
      // fast the machine is. Leaving the block lets the load go on.
      opening.show();
      test::processPendingEvents();
      EXPECT_TRUE(opening.loading()) << "the progress indicator shows until the load ends";
      EXPECT_EQ(opening.findChild<QStackedWidget*>("trashArea")->currentWidget()->objectName(), "trashLoading");
    }
    // Waits for the load to end before `opening` goes out of scope, so the sheet is not destroyed
    // halfway through it.
    ASSERT_TRUE(eventually([&] {
      test::processPendingEvents();
      return !opening.loading();
    }));
  }
  openTrash();
  EXPECT_EQ(area(), "trashEmpty");
  EXPECT_EQ(part<QLabel>("trashEmptyTitle")->text(), "Trash is empty");
  EXPECT_EQ(part<QLabel>("trashEmptyText")->text(), "Deleted takes appear here.");
  EXPECT_FALSE(button(TakeTrashSheet::selectAllID)->isVisible()) << "no select-all button";
  // These three need a listed or ticked take to act on; Done does not, and stays enabled.
  for (const char* id : {TakeTrashSheet::emptyTrashID, TakeTrashSheet::deletePermanentlyID, TakeTrashSheet::restoreID}) {
    EXPECT_FALSE(enabled(id)) << id;
  }
  EXPECT_TRUE(enabled(TakeTrashSheet::doneID));
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->width(), 640);
}

TEST_F(TakeTrashSheetTest, RowsReadAsTheTakesAndTicksFollowEveryWayOfTicking) {
  library(12, 3, [](json& chapter) {
    // Index 6 is take 7. Its empty title makes the row fall back to "Take 7", and 20.0 to 26.5
    // gives the 6.5 s expected below.
    json& seven = chapter["shots"][6];
    seven["title"] = "";
    seven["mode"] = "dialogue";
    seven["start"] = 20.0;
    seven["end"] = 26.5;
    // Take 7 has one completed and one failed render and its row reads "1 video", so a failed
    // render is not counted. Take 2 has two completed ones.
    chapter["renderJobs"] = json::array({{{"id", "r7"}, {"shotId", takeID(7)}, {"status", "completed"}},
                                         {{"id", "r7b"}, {"shotId", takeID(7)}, {"status", "failed"}},
                                         {{"id", "r2a"}, {"shotId", takeID(2)}, {"status", "completed"}},
                                         {{"id", "r2b"}, {"shotId", takeID(2)}, {"status", "completed"}}});
    chapter["keyframes"] = json::array({{{"id", "k9"}, {"shotId", takeID(9)}, {"file", "k9.png"}}});
  });
  trash({2, 7, 9});
  test::ToolbarEvents events;
  openTrash();
  ASSERT_EQ(rows(), 3);
  EXPECT_EQ(area(), "takeTrashList");
  EXPECT_EQ(button(TakeTrashSheet::selectAllID)->text(), "Select All");
  EXPECT_EQ(button(TakeTrashSheet::restoreID)->text(), "Restore");
  EXPECT_TRUE(enabled(TakeTrashSheet::emptyTrashID));
  EXPECT_FALSE(enabled(TakeTrashSheet::deletePermanentlyID));

  // One deletion: by take number.
  const auto& listed = sheet->takes();
  EXPECT_EQ(listed[0].id, takeID(2));
  EXPECT_EQ(listed[1].id, takeID(7));
  // One take's time serves all three rows because one call deleted them. The text is formatted
  // here, as it depends on when the test runs.
  const std::string deleted = platform::DateText::abbreviatedDateAndShortTime(listed[1].deletedAt);
  struct Row {
    int row;
    const char* number;
    const char* title;
    std::string details;
  };
  // Takes 2 and 9 keep the mode and the 2.5 s they were made with. The counts cover both word
  // forms: one gives "1 video" and "1 keyframe", while 0 and 2 give the plural.
  for (const Row& r : std::vector<Row>{
           {0, "02", "Take 2", "NARRATION \u00b7 2.5 s \u00b7 2 videos \u00b7 0 keyframes \u00b7 deleted " + deleted},
           {1, "07", "Take 7", "dialogue \u00b7 6.5 s \u00b7 1 video \u00b7 0 keyframes \u00b7 deleted " + deleted},
           {2, "09", "Take 9", "NARRATION \u00b7 2.5 s \u00b7 0 videos \u00b7 1 keyframe \u00b7 deleted " + deleted}}) {
    SCOPED_TRACE(r.row);
    EXPECT_EQ(shown(r.row, TakeTrashSheet::numberRole), r.number);
    EXPECT_EQ(shown(r.row, Qt::DisplayRole), r.title);
    EXPECT_EQ(shown(r.row, TakeTrashSheet::detailsRole).toStdString(), r.details);
  }
  EXPECT_EQ(shown(1, TakeTrashSheet::textRole), "Line 7 of the chapter.");
  // row() works on a bare take, so these cases need no library. Two digits are a minimum, not a
  // limit: 7 became "07", but 123 stays whole. A title with tags in it comes through as plain
  // text.
  NativeTrashedTake big;
  big.number = 123;
  big.title = "<b>Not markup</b>";
  EXPECT_EQ(TakeTrashSheet::row(big).number, "123");
  EXPECT_EQ(TakeTrashSheet::row(big).title, "<b>Not markup</b>");

  press(TakeTrashSheet::selectAllID);
  EXPECT_EQ(button(TakeTrashSheet::selectAllID)->text(), "Deselect All");
  EXPECT_EQ(button(TakeTrashSheet::restoreID)->text(), "Restore 3");
  EXPECT_TRUE(ticked(2) && ticked(7) && ticked(9));

  // A click on a ticked row unticks it, and its checkbox follows.
  clickRow(7);
  EXPECT_FALSE(ticked(7));
  EXPECT_EQ(button(TakeTrashSheet::selectAllID)->text(), "Select All");
  EXPECT_EQ(button(TakeTrashSheet::restoreID)->text(), "Restore 2");
  clickRow(7, true);
  EXPECT_TRUE(ticked(7));
  clickRow(9, true);
  EXPECT_FALSE(ticked(9));
  EXPECT_EQ(sheet->selection(), (std::set<std::string>{takeID(2), takeID(7)}));
  EXPECT_TRUE(enabled(TakeTrashSheet::deletePermanentlyID));

  // Four actions give four events in order: the select-all press, the click on row 7, then the
  // checkbox clicks on 7 and 9.
  EXPECT_EQ(events.names("take_trash_sheet"),
            (std::vector<std::string>{"deselect_all c_bff6cc049543d9e5", "tap_gesture_take_trash_sheet c_18aa224b3ac66657",
                                      "change_binding_get_selection_co_4de475fe c_4d4f42f8ff0dc64c",
                                      "change_binding_get_selection_co_4de475fe c_4d4f42f8ff0dc64c"}));
  // Only the two checkbox events carry a `selection` value: "true" for ticking take 7 again and
  // "false" for unticking take 9.
  std::vector<std::string> toggles;
  for (const auto& [event, parameters] : events.seen) {
    if (parameters.count("selection")) toggles.push_back(std::get<std::string>(parameters.at("selection")));
  }
  EXPECT_EQ(toggles, (std::vector<std::string>{"true", "false"}));

  // Space ticks the row the keyboard is on.
  list()->setCurrentIndex(rowOf(9));
  QTest::keyClick(list(), Qt::Key_Space);
  EXPECT_TRUE(ticked(9));
  QTest::keyClick(list(), Qt::Key_Space);
  EXPECT_FALSE(ticked(9));

  // Escape is "Done".
  QTest::keyClick(sheet, Qt::Key_Escape);
  test::processPendingEvents();
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::trash));
  EXPECT_EQ(events.names("take_trash_sheet").back(), "done c_e6c8c3d795404bda");
}

// ---- Restoring

TEST_F(TakeTrashSheetTest, RestoringPutsTheTakesBackAtTheirPlaces) {
  library();
  const auto order = storedTakeIDs();
  trash({2, 3, 4});
  openTrash();
  ASSERT_EQ(rows(), 3);
  clickRow(2);
  clickRow(4);
  // Recording starts after the row clicks, so the check at the end expects the restore event
  // alone.
  test::ToolbarEvents events;
  // Return presses the restore button.
  QTest::keyClick(sheet, Qt::Key_Return);
  // Checked straight after the key press, before settle() lets the restore finish.
  EXPECT_TRUE(sheet->working());
  EXPECT_FALSE(enabled(TakeTrashSheet::restoreID));
  EXPECT_TRUE(enabled(TakeTrashSheet::doneID)) << "Done stays active while working";
  settle();
  EXPECT_EQ(studio->activity().back(), "2 takes restored from the trash.");
  EXPECT_TRUE(sheet->selection().empty());
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(shown(0, TakeTrashSheet::idRole).toStdString(), takeID(3));
  EXPECT_FALSE(errorShown());
  // The order from before the deletion without take 3, so takes 2 and 4 must stand between 1 and 5
  // again and not at the end.
  std::vector<std::string> expected = order;
  expected.erase(std::find(expected.begin(), expected.end(), takeID(3)));
  EXPECT_EQ(storedTakeIDs(), expected);
  EXPECT_EQ(trashedIDs(), std::set<std::string>{takeID(3)});
  EXPECT_EQ(inBar<QPushButton>(trashButton)->text(), "Trash (1)");
  EXPECT_EQ(events.names("take_trash_sheet"), std::vector<std::string>{"restore c_967cb800d73b9738"});
}

TEST_F(TakeTrashSheetTest, TakesThatLeftTheTrashMeanwhileShowWhyUntilTheNextAction) {
  library();
  trash({2, 3});
  openTrash();
  press(TakeTrashSheet::selectAllID);
  // Restored elsewhere while the sheet still lists them.
  restoreTakes(*engine(), chapterA, {takeID(2), takeID(3)});
  // Nothing has told the sheet about the restore, so both ticks still stand and the button can be
  // pressed.
  press(TakeTrashSheet::restoreID);
  settle();
  ASSERT_EQ(errorShown(), std::optional<QString>(noLongerInTrash));
  EXPECT_EQ(part<QLabel>("trashError")->palette().color(QPalette::WindowText), QColor(215, 0, 21));
  EXPECT_TRUE(part<QLabel>("trashError")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(rows(), 0) << "the list reloads";
  EXPECT_TRUE(sheet->selection().empty()) << "the vanished takes drop out of the selection";

  // A reload keeps the message; the next action clears it.
  trash({5});
  auto reload = sheet->load();
  settle();
  EXPECT_EQ(errorShown(), std::optional<QString>(noLongerInTrash));
  ASSERT_EQ(rows(), 1);
  clickRow(5);
  press(TakeTrashSheet::restoreID);
  // The old message has to go as soon as the action starts; the second check, after settling,
  // shows that a successful restore brings none back.
  EXPECT_FALSE(errorShown());
  settle();
  EXPECT_FALSE(errorShown());
  EXPECT_TRUE(trashedIDs().empty());
}

TEST_F(TakeTrashSheetTest, WithoutAnEngineTheListStaysAndTheActionSaysWhy) {
  library();
  trash({2, 3});
  openTrash();
  clickRow(3);
  studio->session().stop();
  // The studio may still count as connected right after stop(), and a restore pressed then might
  // not meet the missing engine.
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  press(TakeTrashSheet::restoreID);
  settle();
  EXPECT_EQ(errorShown(), std::optional<QString>("Start the engine and select a chapter first."));
  EXPECT_EQ(rows(), 2) << "the list stays as it was";
  EXPECT_EQ(sheet->selection(), std::set<std::string>{takeID(3)}) << "ready to retry";
}

// ---- Deleting for good

TEST_F(TakeTrashSheetTest, DeletingOneTakeRemovesOnlyTheFilesNothingElseUses) {
  library(12, 3, [](json& chapter) {
    // Take 2 uses three files: clip-2.wav and k2.png alone, and shared.png together with a
    // keyframe of take 5. Deleting it for good must therefore remove two files, the number the
    // activity line gives.
    chapter["shots"][1]["clip"] = "clip-2.wav";
    chapter["keyframes"] = json::array({{{"id", "k2"}, {"shotId", takeID(2)}, {"file", "k2.png"}},
                                        {{"id", "s2"}, {"shotId", takeID(2)}, {"file", "shared.png"}},
                                        {{"id", "s5"}, {"shotId", takeID(5)}, {"file", "shared.png"}}});
  });
  const fs::path media = ChapterMedia(*engine(), chapterA).folder();
  fs::create_directories(media);
  for (const char* name : {"clip-2.wav", "k2.png", "shared.png"}) test::writeFile(media / name, "x");
  // Take 3 is trashed but never ticked, which tells deleting the ticked take apart from emptying
  // the trash.
  trash({2, 3});
  openTrash();
  clickRow(2);
  test::ToolbarEvents events;

  // Cancelled: only the question goes.
  press(TakeTrashSheet::deletePermanentlyID);
  auto* asked = test::shownWindow<QMessageBox>("flushConfirmation");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text(), "Permanently delete 1 take?");
  EXPECT_EQ(sheet->flushTitle(), "Permanently delete 1 take?");
  // Taken while the question is open. collections() sorts its rows, so the comparison after
  // cancelling does not depend on the order the engine returns them in.
  const auto before = collections();
  QTest::keyClick(asked, Qt::Key_Escape);
  test::processPendingEvents();
  EXPECT_FALSE(sheet->confirmFlush());
  EXPECT_EQ(sheet->flushTitle(), "");
  EXPECT_EQ(sheet->selection(), std::set<std::string>{takeID(2)});
  EXPECT_EQ(collections(), before);

  press(TakeTrashSheet::deletePermanentlyID);
  // Looked up again, because the pointer from the cancelled question must not be used any more.
  asked = test::shownWindow<QMessageBox>("flushConfirmation");
  ASSERT_TRUE(asked);
  auto* confirm = asked->findChild<QPushButton*>(TakeTrashSheet::confirmID);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->text(), "Delete Permanently");
  QTest::mouseClick(confirm, Qt::LeftButton);
  settle();
  EXPECT_EQ(studio->activity().back(), "1 take permanently deleted; 2 unused media files removed.");
  EXPECT_FALSE(fs::exists(media / "clip-2.wav"));
  EXPECT_FALSE(fs::exists(media / "k2.png"));
  EXPECT_TRUE(fs::exists(media / "shared.png")) << "take 5 still uses it";
  EXPECT_EQ(trashedIDs(), std::set<std::string>{takeID(3)});
  EXPECT_EQ(rows(), 1);
  // Opening the question records an event each time, even when it is cancelled; cancelling records
  // nothing itself.
  EXPECT_EQ(events.names("take_trash_sheet"),
            (std::vector<std::string>{"open_delete_permanently_dialog c_89695911d711b8b",
                                      "open_delete_permanently_dialog c_89695911d711b8b",
                                      "delete_permanently c_89694911d7119d8"}));
}

TEST_F(TakeTrashSheetTest, EmptyTrashDeletesExactlyTheListedTakes) {
  library();
  trash({1, 2, 3, 4, 5});
  openTrash();
  ASSERT_EQ(rows(), 5);
  press(TakeTrashSheet::emptyTrashID);
  auto* asked = test::shownWindow<QMessageBox>("flushConfirmation");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text(), "Permanently delete 5 takes?");
  // Trashed elsewhere after the list loaded: not among the five the question counts.
  deleteTakes(*engine(), chapterA, {takeID(6)});
  // The answer has to act on the five ids the question was raised for. Reading the trash again at
  // this point would delete take 6 as well.
  QTest::mouseClick(asked->findChild<QPushButton*>(TakeTrashSheet::confirmID), Qt::LeftButton);
  settle();
  EXPECT_FALSE(errorShown()) << errorShown()->toStdString();
  EXPECT_EQ(trashedIDs(), std::set<std::string>{takeID(6)});
  EXPECT_EQ(studio->activity().back(), "5 takes permanently deleted; 0 unused media files removed.");
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(shown(0, TakeTrashSheet::idRole).toStdString(), takeID(6));
}

// ---- One chapter's trash

TEST_F(TakeTrashSheetTest, SelectingAnotherChapterClosesTheSheetAndLeavesBothTrashesAlone) {
  library();
  trash({2});
  // Both chapters number their takes from "take-0", so an id alone does not say whose take it is.
  // Each trash gets one take, to show that neither is touched.
  ASSERT_EQ(deleteTakes(*engine(), chapterB, {"take-0"}), 1);
  openTrash();
  press(TakeTrashSheet::selectAllID);
  studio->setSelectedChapterID(std::string(chapterB));
  test::processPendingEvents();
  EXPECT_FALSE(bar->presenting(TakeToolbarSheet::trash));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(trashedIDs(chapterB), std::set<std::string>{"take-0"});
  EXPECT_EQ(trashedIDs(chapterA), std::set<std::string>{takeID(2)});

  // A sheet kept on screen past the switch refuses to act for the chapter it did not list.
  studio->setSelectedChapterID(std::string(chapterA));
  // This sheet belongs to the test and not to the toolbar, so it outlives its closing and its
  // methods can still be called.
  TakeTrashSheet kept(*studio);
  kept.show();
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    return !kept.loading();
  }));
  kept.selectAllOrNone();
  studio->setSelectedChapterID(std::string(chapterB));
  test::processPendingEvents();
  EXPECT_FALSE(kept.isVisible());
  kept.restore();
  // "take-0" lies in chapter B's trash, and B is selected now. A sheet that acted for the selected
  // chapter instead of the one it listed would delete it here.
  kept.flush({"take-0"});
  ASSERT_TRUE(settleShortCalls());
  EXPECT_FALSE(kept.working());
  EXPECT_EQ(trashedIDs(chapterB), std::set<std::string>{"take-0"});
  EXPECT_EQ(trashedIDs(chapterA), std::set<std::string>{takeID(2)});
}

}  // namespace
}  // namespace vb

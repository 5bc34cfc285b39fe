/*
 * Checks how a SheetPresenter ties optional values in the studio and the window state to modal
 * sheets. A test binds a SheetBinding to a factory, sets the value behind it and looks at the
 * dialog: a value that appears makes one, a value that goes away closes it, a value with another
 * identity replaces it, and closing the dialog by hand empties the value. The last test uses the
 * real new-chapter sheet, to see that the script waiting behind it is continued once. Closed
 * dialogs are deleted only as events are processed, hence processPendingEvents() before a pointer
 * is expected to be null.
 */
#include "Vellumbright/MainWindow/SheetPresenter.hpp"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include "MainWindowTestSupport.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;

// A presenter of its own over a plain window, with stand-in dialogs that count how often they
// were made.
class SheetPresenterTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    test::StudioFixture::SetUp();
    window = std::make_unique<QWidget>();
    window->show();
    presenter = new SheetPresenter(*studio, state, window.get());
  }
  // The window goes first, and with it the dialogs that have it as their parent, while the studio
  // is still there.
  void TearDown() override {
    window.reset();
    test::StudioFixture::TearDown();
  }

  // The name is captured as a bare pointer and used later, when the bound value appears, so pass a
  // string literal. made counts each dialog built. The QPointer entries in dialogs turn null once
  // a dialog is deleted, which is how a test tells a deleted sheet from one that is merely hidden.
  SheetPresenter::Factory standIn(const char* name) {
    return [this, name](QWidget* parent) -> QDialog* {
      ++made;
      auto* dialog = new QDialog(parent);
      dialog->setObjectName(name);
      dialogs.emplace_back(dialog);
      return dialog;
    };
  }
  // The stand-in dialogs still on screen.
  int visibleDialogs() const {
    int count = 0;
    for (const auto& dialog : dialogs) count += dialog && dialog->isVisible() ? 1 : 0;
    return count;
  }

  MainWindowState state;
  std::unique_ptr<QWidget> window;
  SheetPresenter* presenter = nullptr;
  int made = 0;
  std::vector<QPointer<QDialog>> dialogs;
};

TEST_F(SheetPresenterTest, EveryWayOfClosingASheetWritesNoneBack) {
  presenter->bind(SheetBinding::costSettingsBook, standIn("costSettings"));
  const std::vector<std::pair<const char*, std::function<void(QDialog*)>>> ways{
      {"Escape", [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }},
      {"the close button", [](QDialog* dialog) { dialog->close(); }},
      {"accept()", [](QDialog* dialog) { dialog->accept(); }},
  };
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    const int before = made;
    studio->setCostSettingsBook(Book("b1", "Moby", std::nullopt, std::nullopt));
    ASSERT_EQ(made, before + 1);
    QDialog* dialog = presenter->sheet(SheetBinding::costSettingsBook);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), window.get());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(visibleDialogs(), 1);
    close(dialog);
    // Closing empties the value at once, before events are processed. The next round depends on
    // it: it sets the same book again and expects a new sheet for it.
    EXPECT_FALSE(studio->costSettingsBook());
    EXPECT_FALSE(presenter->sheet(SheetBinding::costSettingsBook));
    processPendingEvents();
    EXPECT_EQ(visibleDialogs(), 0);
    EXPECT_FALSE(dialogs.back()) << "the closed sheet is let go";
    EXPECT_EQ(made, before + 1) << "a closed sheet does not come back";
  }
}

TEST_F(SheetPresenterTest, ClearingTheValueClosesTheSheet) {
  presenter->bind(SheetBinding::costSettingsBook, standIn("costSettings"));
  studio->setCostSettingsBook(Book("b1", "Moby", std::nullopt, std::nullopt));
  ASSERT_EQ(visibleDialogs(), 1);
  // The other direction: the model lets go of the value and the dialog has to follow, off the
  // screen at once and deleted when events are processed.
  studio->setCostSettingsBook(std::nullopt);
  EXPECT_EQ(visibleDialogs(), 0);
  EXPECT_FALSE(presenter->sheet(SheetBinding::costSettingsBook));
  processPendingEvents();
  EXPECT_FALSE(dialogs.back());
  // The same book again opens a new sheet.
  studio->setCostSettingsBook(Book("b1", "Moby", std::nullopt, std::nullopt));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(visibleDialogs(), 1);
}

TEST_F(SheetPresenterTest, AValueWithAnotherIdentityReplacesTheSheet) {
  presenter->bind(SheetBinding::renderReview, standIn("renderReview"));
  studio->renders().setRenderReview(RenderController::RenderReviewRequest{"r1", {"t1"}, false});
  ASSERT_EQ(made, 1);
  // Held in a QPointer, so that it reads null after the replacement instead of dangling.
  QPointer<QDialog> first = presenter->sheet(SheetBinding::renderReview);
  ASSERT_TRUE(first);
  // The same identity keeps the sheet; another one replaces it.
  studio->renders().setRenderReview(RenderController::RenderReviewRequest{"r1", {"t1", "t2"}, false});
  EXPECT_EQ(made, 1);
  // The id goes from r1 to r2, so a second sheet is made. The change before it, from one take to
  // two, kept the id r1 and left made at 1.
  studio->renders().setRenderReview(RenderController::RenderReviewRequest{"r2", {"t3"}, true});
  EXPECT_EQ(made, 2);
  processPendingEvents();
  EXPECT_FALSE(first) << "the first sheet is gone";
  ASSERT_TRUE(presenter->sheet(SheetBinding::renderReview));
  EXPECT_TRUE(presenter->sheet(SheetBinding::renderReview)->isVisible());
  EXPECT_EQ(visibleDialogs(), 1);
  ASSERT_TRUE(studio->renders().renderReview());
  EXPECT_EQ(studio->renders().renderReview()->id, "r2") << "a replaced sheet writes nothing back";
}

TEST_F(SheetPresenterTest, ABindingWithoutAFactoryShowsAndWritesNothing) {
  // Only this binding gets a factory; the two values set next have none. They have to keep what
  // was set, since a value without a sheet must not be emptied as if its sheet had been closed.
  presenter->bind(SheetBinding::costSettingsBook, standIn("costSettings"));
  studio->setWorkingFolderBook(Book("b1", "Moby", std::nullopt, std::nullopt));
  state.setShowTakeVideo(true);
  processPendingEvents();
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(window->findChildren<QDialog*>().isEmpty());
  EXPECT_FALSE(presenter->sheet(SheetBinding::workingFolderBook));
  EXPECT_EQ(studio->workingFolderBook(), (Book("b1", "Moby", std::nullopt, std::nullopt)));
  EXPECT_TRUE(state.showTakeVideo());
}

TEST_F(SheetPresenterTest, WindowStateBindingsFollowTheirValues) {
  presenter->bind(SheetBinding::showTakeVideo, standIn("takeVideo"));
  presenter->bind(SheetBinding::preview, standIn("keyframeViewer"));
  state.setShowTakeVideo(true);
  state.setPreview(KeyframePreview{"p1", "/tmp/k.png", "Take 3", std::string("t3")});
  EXPECT_EQ(made, 2);
  // Both sheets are up at this point. Escape goes to the first and may empty only its own value,
  // as the preview's sheet is still fetched and closed below.
  QTest::keyClick(presenter->sheet(SheetBinding::showTakeVideo), Qt::Key_Escape);
  EXPECT_FALSE(state.showTakeVideo());
  presenter->sheet(SheetBinding::preview)->close();
  EXPECT_FALSE(state.preview());
}

TEST_F(SheetPresenterTest, SheetValuesAnnounceOnlyRealChanges) {
  // The first two setters in the loop belong to the studio and the last three to the window state.
  // Two rounds would make 4 and 6 signals if each write announced itself; 2 and 3 are expected.
  QSignalSpy model(studio.get(), &StudioModel::changed);
  QSignalSpy window(&state, &MainWindowState::changed);
  for (int round = 0; round < 2; ++round) {
    studio->setPresentingSamples(true);
    studio->setRevisionRequest(ScriptRevisionRequest{"r1", {"t1"}});
    state.setPendingImportChapter("c7");
    state.setShowTakeVideo(true);
    state.setWalkthroughPanel(WalkthroughPanel::queue);
  }
  EXPECT_EQ(model.count(), 2) << "the second round wrote the values already held";
  EXPECT_EQ(window.count(), 3);
  // The take is the same but the id is new, which is a real change: the count goes from 2 to 3.
  studio->setRevisionRequest(ScriptRevisionRequest{"r2", {"t1"}});
  EXPECT_EQ(model.count(), 3);
}

// ---- Closing actions

class SheetClosingTest : public SheetPresenterTest {};

TEST_F(SheetClosingTest, TheCastImportOfferFinishesForItsOwnChapter) {
  ASSERT_TRUE(startEngine());
  presenter->bind(SheetBinding::castImportRequest, standIn("castImport"));
  struct Case {
    const char* name;
    std::string chapter;
    std::function<void(QDialog*)> close;
  };
  // The two cases use chapters of their own, c7 and c8, so that the outcome left by the first
  // can't pass for the outcome of the second.
  const std::vector<Case> cases{
      {"Escape", "c7", [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }},
      {"cleared by the model", "c8", [this](QDialog*) { studio->scripts().setCastImportRequest(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    studio->scripts().setCastImportRequest(ScriptController::CastImportRequest{c.chapter, "Moby", {}});
    QDialog* dialog = presenter->sheet(SheetBinding::castImportRequest);
    ASSERT_TRUE(dialog);
    // In the second case the request is already gone when the sheet closes, so the chapter can't
    // be read from it any more. pendingImportChapter keeps it for the run that closing starts.
    EXPECT_EQ(state.pendingImportChapter(), c.chapter);
    // The request changes while the offer is up; the offer stays, and so does its chapter.
    studio->scripts().setCastImportRequest(ScriptController::CastImportRequest{c.chapter, "Moby Dick", {}});
    EXPECT_EQ(presenter->sheet(SheetBinding::castImportRequest), dialog);
    EXPECT_EQ(state.pendingImportChapter(), c.chapter);
    c.close(dialog);
    EXPECT_FALSE(studio->scripts().castImportRequest());
    // Closed without a choice, the chapter's run starts: it shows as the chapter's job or outcome.
    EXPECT_TRUE(studio->scripts().scriptJobs().count(c.chapter) == 1 ||
                studio->scripts().scriptOutcomes().count(c.chapter) == 1);
    // Once nothing runs, the chapter must have an outcome, whichever of the two it had a moment
    // ago. It also lets the next case begin with no run under way.
    ASSERT_TRUE(eventually([&] { return !studio->scripts().running(); }));
    EXPECT_EQ(studio->scripts().scriptOutcomes().count(c.chapter), 1u);
  }
}

// The real new-chapter sheet in the real main window.
class NewChapterClosingTest : public test::MainWindowFixture {};

TEST_F(NewChapterClosingTest, ClosingTheNewChapterSheetContinuesThePendingScriptOnce) {
  ASSERT_TRUE(startEngine());
  const std::vector<std::pair<const char*, std::function<void(QDialog*)>>> ways{
      {"Cancel", [](QDialog* sheet) { QTest::mouseClick(sheet->findChild<QPushButton*>("c_3562f3e3b7b7e2b5"), Qt::LeftButton); }},
      {"Escape", [](QDialog* sheet) { QTest::keyClick(sheet, Qt::Key_Escape); }},
      {"the close button", [](QDialog* sheet) { sheet->close(); }},
  };
  // Counted up once for each way of closing, which gives the chapters pending-1, pending-2 and
  // pending-3. An outcome found below therefore can't be left over from an earlier round.
  int round = 0;
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    studio->library().addChapter();
    auto* sheet = qobject_cast<NewChapterSheet*>(view->sheets().sheet(SheetBinding::newChapter));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // As a form that asked for its script would leave it.
    const std::string pending = "pending-" + std::to_string(++round);
    studio->setPendingScriptChapter(pending);
    close(sheet);
    EXPECT_FALSE(studio->library().newChapter());
    EXPECT_FALSE(studio->pendingScriptChapter()) << "the pending script was continued";
    // The chapter's first run was asked for: it ends at once, as the chapter is not in the library.
    EXPECT_TRUE(eventually([&] { return studio->scripts().scriptOutcomes().count(pending) == 1; }));
    ASSERT_TRUE(eventually([&] { return !studio->scripts().running(); }));
    // Nothing continues it a second time later.
    studio->setPendingScriptChapter(std::string("later"));
    // A closing action still waiting among the events would take the value just set. It is cleared
    // by hand afterwards, so that the next round starts without one.
    processPendingEvents();
    EXPECT_EQ(studio->pendingScriptChapter(), std::optional<std::string>("later"));
    studio->setPendingScriptChapter(std::nullopt);
  }
}

}  // namespace
}  // namespace vb

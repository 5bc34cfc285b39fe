#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include "../PoolHold.hpp"
#include "BookViewTestSupport.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/BookViews/NewBookSheet.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"

namespace vb {
namespace {

using test::eventually;
using test::SeenEvent;

const char* const titleField = "c_7ee5ce25e8593792";
const char* const createButton = "c_9b617bde12089d";
const char* const cancelButton = "c_28885627d6284b1d";
const char* const newBookItem = "c_3608ee013880aa33";
const SeenEvent submitted{"submit_new_book_sheet", "new_book_sheet", "c_f6861cfed5e51ae8", "on_submit"};

std::string readyLine(const std::string& title) { return "Book \u201c" + title + "\u201d is ready. Add its first chapter."; }

class NewBookSheetTest : public test::BookViewFixture {
 protected:
  void SetUp() override {
    test::BookViewFixture::SetUp();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    view.reset();
    test::BookViewFixture::TearDown();
  }

  void clickStartEngine() {
    QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  }

  // Add ▸ New Book…, as the sidebar's menu offers it.
  NewBookSheet* openFromSidebar() {
    auto* item = view->sidebar()->findChild<QAction*>(newBookItem);
    EXPECT_TRUE(item && item->isEnabled());
    if (!item) return nullptr;
    item->trigger();
    return shownSheet();
  }

  NewBookSheet* shownSheet() {
    NewBookSheet* found = nullptr;
    eventually([&] {
      found = nullptr;
      for (auto* sheet : view->findChildren<NewBookSheet*>()) {
        if (sheet->isVisible()) found = sheet;
      }
      return found != nullptr;
    });
    if (found) {
      QApplication::setActiveWindow(found);
      test::processPendingEvents();
    }
    return found;
  }

  static QLineEdit* field(NewBookSheet* sheet) { return sheet->findChild<QLineEdit*>(titleField); }
  static QPushButton* create(NewBookSheet* sheet) { return sheet->findChild<QPushButton*>(createButton); }
  static QLabel* errorLine(NewBookSheet* sheet) { return sheet->findChild<QLabel*>("newBookError"); }

  void type(NewBookSheet* sheet, const QString& text) {
    field(sheet)->selectAll();
    QTest::keyClicks(field(sheet), text);
  }

  // Lets every engine call already started, and what each starts in turn, come back.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      studio->pools().shortCalls->waitForDone();
      test::processPendingEvents();
    }
  }

  BookPage* shownPage() {
    BookPage* found = nullptr;
    eventually([&] {
      test::processPendingEvents();
      for (auto* page : view->findChildren<BookPage*>()) {
        if (page->isVisible()) found = page;
      }
      return found != nullptr;
    });
    return found;
  }

  std::unique_ptr<StudioView> view;
};

TEST_F(NewBookSheetTest, NewBookInTheSidebarOpensAFreshSheetEachTime) {
  clickStartEngine();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    events.clear();
    auto* sheet = openFromSidebar();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(events.front(), (SeenEvent{"open_new_book_dialog", "studio_view", newBookItem, "button"}));
    EXPECT_TRUE(studio->presentingNewBook());
    EXPECT_EQ(sheet->width(), 480);
    EXPECT_EQ(sheet->findChild<QLabel*>("newBookHeading")->text(), "Add Book");
    EXPECT_EQ(sheet->findChild<QLabel*>("newBookNote")->text(),
              "If a book with this title already exists, it opens instead of creating a duplicate.");
    EXPECT_EQ(field(sheet)->text(), "");
    EXPECT_EQ(field(sheet)->placeholderText(), "The name on the cover");
    EXPECT_EQ(field(sheet)->accessibleName(), "Book title");
    EXPECT_FALSE(errorLine(sheet)->isVisible());
    EXPECT_FALSE(create(sheet)->isEnabled());
    EXPECT_EQ(create(sheet)->text(), "Create Book");
    EXPECT_FALSE(sheet->saving());
    if (round == 0) {
      // A typed title and a refusal are left behind with the sheet.
      type(sheet, std::string(201, 'x').c_str());
      QTest::keyClick(field(sheet), Qt::Key_Return);
      ASSERT_TRUE(eventually([&] { return errorLine(sheet)->isVisible(); }));
      // The edit is reported once, without its text, when typing has paused.
      EXPECT_EQ(count("edit_book_title"), 0u);
      timers->advance(0.8);
      ASSERT_TRUE(eventually([&] { return count("edit_book_title") == 1; }));
      EXPECT_EQ(events.back(), (SeenEvent{"edit_book_title", "new_book_sheet", titleField, "text_field"}));
    }
    QPointer<NewBookSheet> guard(sheet);
    QTest::mouseClick(sheet->findChild<QPushButton*>(cancelButton), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !guard; }));
    EXPECT_FALSE(studio->presentingNewBook());
    EXPECT_EQ(events.back(), (SeenEvent{"cancel", "new_book_sheet", cancelButton, "button"}));
  }
  EXPECT_TRUE(studio->books().empty());
}

TEST_F(NewBookSheetTest, ATitleOfAStoredBookOpensThatBook) {
  writeLibrary({{"The Salt Road", {}}, {"Another", {}}});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->books().size() == 2; }));
  const auto before = storedBooks();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  type(sheet, "  the salt road ");
  ASSERT_TRUE(create(sheet)->isEnabled());
  QPointer<NewBookSheet> guard(sheet);
  events.clear();
  test::PoolHold held(studio->pools().shortCalls);
  QTest::mouseClick(create(sheet), Qt::LeftButton);
  EXPECT_TRUE(guard && guard->saving());
  EXPECT_FALSE(create(sheet)->isEnabled());
  held.release();
  ASSERT_TRUE(eventually([&] { return !guard; }));
  EXPECT_EQ(events, (std::vector<SeenEvent>{{"create_book", "new_book_sheet", createButton, "button"}}));
  EXPECT_EQ(storedBooks(), before);
  EXPECT_EQ(studio->selectedBookID(), listedBook("The Salt Road")->id);
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_EQ(studio->activity().back(), readyLine("The Salt Road"));
  auto* page = shownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->book().title, "The Salt Road");
  EXPECT_FALSE(studio->presentingNewBook());
}

TEST_F(NewBookSheetTest, TitleLengthIsCountedInCharactersAsTheUserSeesThem) {
  clickStartEngine();
  // Each "é" is typed as e and a combining accent: two code points, one character.
  const QString accented = QString::fromUtf8("e\u0301");
  struct Case {
    const char* title;
    QString typed;
    bool enabled;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"201 characters", accented.repeated(201), false, std::string("Enter a book title under 200 characters.")},
      {"200 characters", accented.repeated(200), true, std::nullopt},
  };
  for (const auto& length : cases) {
    SCOPED_TRACE(length.title);
    auto* sheet = openFromSidebar();
    ASSERT_TRUE(sheet);
    field(sheet)->setText(length.typed);
    emit field(sheet)->textEdited(length.typed);
    EXPECT_EQ(create(sheet)->isEnabled(), length.enabled);
    QPointer<NewBookSheet> guard(sheet);
    // Return submits whatever the button says.
    QTest::keyClick(field(sheet), Qt::Key_Return);
    if (length.error) {
      ASSERT_TRUE(eventually([&] { return !sheet->saving(); }));
      EXPECT_TRUE(errorLine(sheet)->isVisible());
      EXPECT_EQ(errorLine(sheet)->text().toStdString(), *length.error);
      EXPECT_EQ(field(sheet)->text(), length.typed);
      QTest::mouseClick(sheet->findChild<QPushButton*>(cancelButton), Qt::LeftButton);
      ASSERT_TRUE(eventually([&] { return !guard; }));
    } else {
      ASSERT_TRUE(eventually([&] { return !guard; }));
      ASSERT_EQ(studio->books().size(), 1u);
      EXPECT_EQ(QString::fromStdString(studio->books().front().title), length.typed);
    }
  }
}

TEST_F(NewBookSheetTest, WithoutTheEngineReturnSaysToStartItAndALaterRefusalReplacesTheMessage) {
  // The sheet is open when the engine goes: the sidebar's menu is off without one.
  clickStartEngine();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  QPointer<NewBookSheet> guard(sheet);
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  type(sheet, "The Salt Road");
  EXPECT_FALSE(create(sheet)->isEnabled());
  QTest::keyClick(field(sheet), Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return errorLine(sheet)->isVisible() && !sheet->saving(); }));
  EXPECT_EQ(errorLine(sheet)->text(), "Start the engine first.");
  EXPECT_EQ(errorLine(sheet)->textFormat(), Qt::PlainText);
  EXPECT_EQ(field(sheet)->text(), "The Salt Road");

  ASSERT_TRUE(startEngine());
  type(sheet, std::string(201, 'x').c_str());
  QTest::keyClick(field(sheet), Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return errorLine(sheet)->text() != "Start the engine first."; }));
  EXPECT_EQ(errorLine(sheet)->text(), "Enter a book title under 200 characters.");
  // A success after a refusal closes the sheet.
  type(sheet, "The Salt Road");
  QTest::keyClick(field(sheet), Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return !guard; }));
  EXPECT_EQ(studio->selectedBookID(), listedBook("The Salt Road")->id);
}

TEST_F(NewBookSheetTest, ReturnWithOnlySpacesRecordsTheSubmitAndNothingElse) {
  clickStartEngine();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  type(sheet, "   ");
  EXPECT_FALSE(create(sheet)->isEnabled());
  const auto activity = studio->activity();
  events.clear();
  QTest::keyClick(field(sheet), Qt::Key_Return);
  settle();
  EXPECT_EQ(events, (std::vector<SeenEvent>{submitted}));
  EXPECT_FALSE(sheet->saving());
  EXPECT_FALSE(sheet->error());
  EXPECT_FALSE(errorLine(sheet)->isVisible());
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_TRUE(storedBooks().empty());
}

TEST_F(NewBookSheetTest, OneReturnCreatesOnce) {
  clickStartEngine();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  type(sheet, "Harbour Lights");
  ASSERT_TRUE(create(sheet)->isEnabled());  // the default button, which Return must not press too
  QPointer<NewBookSheet> guard(sheet);
  events.clear();
  QTest::keyClick(field(sheet), Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return !guard; }));
  settle();
  EXPECT_EQ(events, (std::vector<SeenEvent>{submitted}));
  EXPECT_EQ(activityLines(readyLine("Harbour Lights")), 1u);
}

TEST_F(NewBookSheetTest, TwoCreationsOfOneTitleStartedTogetherStoreOneBook) {
  clickStartEngine();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  type(sheet, "The Salt Road");
  QPointer<NewBookSheet> guard(sheet);
  QTest::keyClick(field(sheet), Qt::Key_Return);
  QTest::keyClick(field(sheet), Qt::Key_Return);  // while the first one saves
  ASSERT_TRUE(eventually([&] { return !guard; }));
  settle();
  EXPECT_EQ(count("submit_new_book_sheet"), 2u);
  EXPECT_EQ(activityLines(readyLine("The Salt Road")), 2u);
  EXPECT_EQ(storedBooks().size(), 1u);

  // Eight at once, straight to the model: the engine finds and inserts under one lock.
  int finished = 0;
  auto createOne = [](LibraryActions& library, std::string title, int& done) -> QCoro::Task<> {
    co_await library.createBook(title);
    ++done;
  };
  for (int i = 0; i < 8; ++i) createOne(studio->library(), i % 2 ? "harbour" : " HARBOUR ", finished);
  ASSERT_TRUE(eventually([&] { return finished == 8; }));
  settle();
  const auto stored = storedBooks();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(studio->books().size(), 2u);
  const auto harbour = std::find_if(stored.begin(), stored.end(),
                                    [](const Document& row) { return bookTitleKey(row["title"].get<std::string>()) == "harbour"; });
  ASSERT_NE(harbour, stored.end());
  EXPECT_EQ(studio->selectedBookID(), (*harbour)["_id"].get<std::string>());
}

TEST_F(NewBookSheetTest, CancelWhileSavingClosesAtOnceAndTheBookIsStillCreatedAndSelected) {
  clickStartEngine();
  auto* sheet = openFromSidebar();
  ASSERT_TRUE(sheet);
  type(sheet, "The Salt Road");
  QPointer<NewBookSheet> guard(sheet);
  test::PoolHold held(studio->pools().shortCalls);
  QTest::mouseClick(create(sheet), Qt::LeftButton);
  ASSERT_TRUE(sheet->saving());
  auto* cancel = sheet->findChild<QPushButton*>(cancelButton);
  EXPECT_TRUE(cancel->isEnabled());
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_TRUE(!guard || !guard->isVisible());  // at once, before the engine has answered
  held.release();
  EXPECT_FALSE(studio->presentingNewBook());
  ASSERT_TRUE(eventually([&] { return studio->selectedBookID().has_value(); }));
  EXPECT_EQ(studio->selectedBookID(), listedBook("The Salt Road")->id);
  EXPECT_EQ(studio->activity().back(), readyLine("The Salt Road"));
  auto* page = shownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->book().title, "The Salt Road");
}

}  // namespace
}  // namespace vb

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QSpontaneKeyEvent>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "BookViewTestSupport.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/BookViews/NewBookSheet.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/BookViews/RenameChapterSheet.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"

namespace vb {
namespace {

using test::eventually;
using test::SeenEvent;
using test::StoredChapter;
namespace fs = std::filesystem;

// The ids of the page's controls.
const char* const dataAndCost = "c_d482dfe314111146";
const char* const workingFolder = "c_685d889a369967e";
const char* const headerAdd = "c_8460b0b093605adb";
const char* const emptyAdd = "c_8460afb093605928";
const char* const rowOpen = "c_1dbe4f910c4b328c";
const char* const rowRename = "c_c22f29a3f5346e13";
const char* const rowExport = "c_f49743122a8b25bb";
const char* const rowDelete = "c_cd214dc1924192e4";
const char* const menuOpen = "c_1dbe50910c4b343f";
const char* const menuRename = "c_10de2d0d71d8cd26";
const char* const menuExport = "c_66590c412e62289a";
const char* const menuDelete = "c_8d332b22db4860d7";
const char* const nameField = "c_5f12144b7658ee14";
const char* const renameButton = "c_f6b7c35d6f3f07dc";
const char* const renameReturn = "c_fff8d4986038caed";
const char* const renameCancel = "c_14d623a027e9463c";

class BookPageTest : public test::BookViewFixture {
 protected:
  void TearDown() override {
    pages.clear();
    test::BookViewFixture::TearDown();
  }

  bool startAndLoad(std::size_t chapters) {
    return startEngine() && eventually([&] { return studio->chapters().size() == chapters; });
  }

  BookPage* showPage(const std::string& title, BookPage::Sheets sheets = {}) {
    const auto book = listedBook(title);
    EXPECT_TRUE(book) << title;
    if (!book) return nullptr;
    pages.push_back(std::make_unique<BookPage>(*studio, *book, sheets));
    auto* page = pages.back().get();
    page->resize(960, 640);
    page->show();
    test::processPendingEvents();
    return page;
  }

  ChapterRow* row(BookPage* page, const std::string& name) { return page->list()->rowFor(chapterIDs.at(name)); }

  std::vector<std::string> rowTexts(BookPage* page, const char* label) {
    std::vector<std::string> texts;
    for (auto* shown : page->list()->rows()) texts.push_back(shown->findChild<QLabel*>(label)->text().toStdString());
    return texts;
  }

  static QString text(QWidget* in, const char* name) { return in->findChild<QLabel*>(name)->text(); }

  // The row's context menu, opened with the mouse as a user would.
  QMenu* openMenu(BookPage* page, ChapterRow* at) {
    const QPoint inside = at->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, at->mapToGlobal(inside));
    QApplication::sendEvent(at, &event);
    for (auto* menu : page->findChildren<QMenu*>("chapterMenu")) {
      if (menu->isVisible()) return menu;
    }
    ADD_FAILURE() << "no menu opened";
    return nullptr;
  }
  void closeMenu(QMenu* menu) {
    menu->close();
    test::processPendingEvents();
  }

  // Lets every engine call already started, and what each starts in turn, come back.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      studio->pools().shortCalls->waitForDone();
      test::processPendingEvents();
    }
  }

  std::string listedName(const std::string& original) {
    for (const auto& chapter : studio->chapters()) {
      if (chapter.id == chapterIDs.at(original)) return chapter.chapter;
    }
    return "(not listed)";
  }

  RenameChapterSheet* openRename(BookPage* page, const std::string& original) {
    auto* shown = row(page, original);
    if (!shown) return nullptr;
    QTest::mouseClick(shown->findChild<QToolButton*>(rowRename), Qt::LeftButton);
    RenameChapterSheet* sheet = nullptr;
    eventually([&] {
      sheet = page->renameSheet();
      return sheet && sheet->isVisible();
    });
    return sheet;
  }

  std::vector<std::unique_ptr<BookPage>> pages;
};

TEST_F(BookPageTest, ListsTheBooksChaptersInLibraryOrder) {
  writeLibrary({{"B", {{"Chapter 10", 3, ""}, {"Chapter 2", 1, "ready"}}}}, {{"Stray", 2, ""}});
  ASSERT_TRUE(startAndLoad(3));
  const auto stored = studio->session().engine()->find("native_projects", {{"_id", chapterIDs.at("Stray")}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored.front().value("bookId", Document()).is_string());

  auto* page = showPage("B");
  ASSERT_TRUE(page);
  EXPECT_EQ(text(page, "bookKicker"), "BOOK");
  EXPECT_EQ(text(page, "bookTitle"), "B");
  EXPECT_EQ(text(page, "bookChapterCount"), "2 chapters");
  EXPECT_EQ(text(page, "bookWorkingFolder"), "Working folder: library folder");
  EXPECT_TRUE(page->list()->isVisible());
  EXPECT_FALSE(page->findChild<QWidget*>("bookEmptyState")->isVisible());
  EXPECT_EQ(rowTexts(page, "chapterName"), (std::vector<std::string>{"Chapter 2", "Chapter 10"}));
  EXPECT_EQ(rowTexts(page, "chapterDetail"), (std::vector<std::string>{"1 takes \u00b7 ready", "3 takes \u00b7 complete"}));
  auto* first = page->list()->rows().front();
  EXPECT_EQ(first->findChild<QPushButton*>(rowOpen)->text(), "Open Chapter");
  EXPECT_EQ(first->findChild<QToolButton*>(rowRename)->toolTip(), "Rename this chapter\u2026");
  EXPECT_EQ(first->findChild<QToolButton*>(rowExport)->toolTip(), "Export this chapter as a ZIP\u2026");
  EXPECT_EQ(first->findChild<QToolButton*>(rowDelete)->toolTip(), "Delete this chapter\u2026");
  auto* menu = openMenu(page, first);
  ASSERT_TRUE(menu);
  QStringList items;
  for (auto* action : menu->actions()) items << (action->isSeparator() ? QString("-") : action->text());
  EXPECT_EQ(items, (QStringList{"Open Chapter", "Rename Chapter\u2026", "-", "Export Chapter\u2026", "Delete Chapter\u2026"}));
  closeMenu(menu);
}

TEST_F(BookPageTest, CountsOneChapterAndShowsTheEmptyStateForNone) {
  writeLibrary({{"One", {{"Prologue", 0, ""}}}, {"None", {}}});
  ASSERT_TRUE(startAndLoad(1));
  struct Case {
    const char* book;
    const char* count;
    bool empty;
  };
  for (const Case& shown : std::vector<Case>{{"One", "1 chapter", false}, {"None", "0 chapters", true}}) {
    SCOPED_TRACE(shown.book);
    auto* page = showPage(shown.book);
    ASSERT_TRUE(page);
    EXPECT_EQ(text(page, "bookChapterCount"), shown.count);
    auto* empty = page->findChild<QWidget*>("bookEmptyState");
    EXPECT_EQ(empty->isVisible(), shown.empty);
    EXPECT_EQ(page->list()->isVisible(), !shown.empty);
    EXPECT_EQ(page->list()->chapters().size(), shown.empty ? 0u : 1u);
    if (shown.empty) {
      EXPECT_EQ(text(empty, "bookEmptyTitle"), "No chapters yet");
      EXPECT_EQ(text(empty, "bookEmptyDescription"), "Add the first chapter to this book.");
      auto* add = empty->findChild<QPushButton*>(emptyAdd);
      ASSERT_TRUE(add && add->isVisible());
      EXPECT_EQ(add->text(), "Add Chapter to Book");
      // Centred under the divider, 32 points down.
      EXPECT_NEAR(add->mapTo(page, add->rect().center()).x(), page->width() / 2, 2);
      auto* divider = page->findChild<QWidget*>("bookDivider");
      EXPECT_EQ(empty->mapTo(page, QPoint(0, 0)).y(), divider->geometry().bottom() + 1);
      EXPECT_EQ(empty->layout()->contentsMargins().top(), 32);
    }
  }
  // A chapter of no book never belongs to a book, not even one with an empty id.
  Chapter stray("c", std::nullopt, "T", "Stray", 0, "complete");
  EXPECT_TRUE(BookPage::chaptersOf({stray}, "").empty());
}

TEST_F(BookPageTest, ALongWorkingFolderStaysOnOneLineCutInTheMiddle) {
  writeLibrary({{"Harbour", {}}});
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(eventually([&] { return listedBook("Harbour").has_value(); }));
  const auto book = listedBook("Harbour");
  const fs::path root = folder.path() / std::string(60, 'a') / std::string(60, 'b') / "Harbour Productions";
  fs::create_directories(root);
  bool done = false;
  std::optional<std::string> failure;
  [](LibraryActions& library, std::string id, fs::path to, bool& finished,
     std::optional<std::string>& refused) -> QCoro::Task<> {
    try {
      co_await library.migrateBookFolder(id, to, NativeFolderTransfer::move, {});
    } catch (const std::exception& error) {
      refused = error.what();
    }
    finished = true;
  }(studio->library(), book->id, root, done, failure);
  ASSERT_TRUE(eventually([&] { return done; }));
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(eventually([&] { return listedBook("Harbour")->workingFolder.has_value(); }));
  const std::string path = *listedBook("Harbour")->workingFolder;

  auto* page = showPage("Harbour");
  auto* line = page->findChild<MiddleElidedLabel*>("bookWorkingFolder");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fullText().toStdString(), "Working folder: " + path);
  EXPECT_EQ(line->toolTip().toStdString(), path);
  EXPECT_TRUE(line->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(line->textFormat(), Qt::PlainText);
  for (int width : {960, 760}) {
    SCOPED_TRACE(width);
    page->resize(width, 640);
    test::processPendingEvents();
    const QString shown = line->text();
    EXPECT_TRUE(shown.startsWith("Working folder: ")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("Harbour Productions")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->width());
    EXPECT_LT(line->height(), 2 * line->fontMetrics().lineSpacing());
    // The header's buttons stay whole beside it.
    EXPECT_LE(line->mapTo(page, QPoint(line->width(), 0)).x(),
              page->findChild<QPushButton*>(dataAndCost)->mapTo(page, QPoint(0, 0)).x());
  }
}

TEST_F(BookPageTest, EnablingFollowsTheEngineTheConnectionAndRunningWork) {
  writeLibrary({{"B", {{"Chapter 1", 1, ""}}}, {"E", {}}});
  ASSERT_TRUE(startAndLoad(1));
  auto* page = showPage("B");
  auto* empty = showPage("E");
  BookPage::Sheets none;
  none.costSettings = none.workingFolder = none.deleteChapter = false;
  auto* withoutSheets = showPage("B", none);

  auto enabling = [&](BookPage* withChapters, BookPage* withNone) {
    std::set<std::string> on;
    for (const char* id : {dataAndCost, workingFolder, headerAdd}) {
      if (withChapters->findChild<QPushButton*>(id)->isEnabled()) on.insert(id);
    }
    if (withNone->findChild<QPushButton*>(emptyAdd)->isEnabled()) on.insert(emptyAdd);
    auto* first = withChapters->list()->rows().front();
    for (const char* id : {rowOpen, rowRename, rowExport, rowDelete}) {
      if (first->findChild<QAbstractButton*>(id)->isEnabled()) on.insert(id);
    }
    auto* menu = openMenu(withChapters, first);
    if (menu) {
      for (auto* action : menu->actions()) {
        if (!action->isSeparator() && action->isEnabled()) on.insert(action->objectName().toStdString());
      }
      closeMenu(menu);
    }
    return on;
  };
  const std::set<std::string> all{dataAndCost, workingFolder, headerAdd, emptyAdd, rowOpen,    rowRename,
                                  rowExport,   rowDelete,     menuOpen,  menuRename, menuExport, menuDelete};

  struct Case {
    const char* state;
    std::function<void()> arrange;
    std::set<std::string> enabled;
  };
  const std::vector<Case> cases = {
      {"connected", [] {}, all},
      // Working is also busy: the export, the trash and the folder wait; the empty state's add does not.
      {"working", [&] { studio->setWorking(true); },
       {dataAndCost, emptyAdd, rowOpen, rowRename, menuOpen, menuRename, menuDelete}},
      {"engine present, stopping",
       [&] {
         studio->setWorking(false);
         studio->session().stop();
         ASSERT_TRUE(studio->session().engine());
         ASSERT_FALSE(studio->isConnected());
       },
       {dataAndCost, rowOpen, menuOpen, menuDelete}},
      {"no engine", [&] { ASSERT_TRUE(eventually([&] { return !studio->isRunning(); })); },
       {rowOpen, menuOpen, menuDelete}},
  };
  for (const auto& state : cases) {
    SCOPED_TRACE(state.state);
    state.arrange();
    EXPECT_EQ(enabling(page, empty), state.enabled);
  }
  EXPECT_EQ(page->list()->chapters().size(), 1u);  // the lists stay while the engine is stopped

  // The window's missing sheets keep their commands off, whatever the session.
  ASSERT_TRUE(startEngine());
  auto without = enabling(withoutSheets, empty);
  EXPECT_EQ(without, (std::set<std::string>{headerAdd, emptyAdd, rowOpen, rowRename, rowExport, menuOpen, menuRename,
                                            menuExport}));
}

TEST_F(BookPageTest, OpeningAChapterLeavesTheBookEvenWithoutAnEngine) {
  writeLibrary({{"B", {{"Chapter 1", 0, ""}, {"Chapter 2", 0, ""}}}});
  ASSERT_TRUE(startAndLoad(2));
  auto* page = showPage("B");
  const std::string bookID = listedBook("B")->id;
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));

  struct Case {
    const char* how;
    const char* chapter;
    SeenEvent event;
    std::function<void(ChapterRow*)> open;
  };
  auto doubleClickAt = [](std::function<QPoint(ChapterRow*)> where) {
    return [where](ChapterRow* at) { QTest::mouseDClick(at, Qt::LeftButton, {}, where(at)); };
  };
  const SeenEvent tap{"tap_gesture_book_page", "book_page", "c_db3d0d947c0e52fa", "on_tap_gesture"};
  const std::vector<Case> cases = {
      {"Open Chapter", "Chapter 1", {"open_chapter", "book_page", rowOpen, "button"},
       [](ChapterRow* at) { QTest::mouseClick(at->findChild<QPushButton*>(rowOpen), Qt::LeftButton); }},
      {"the menu's Open Chapter", "Chapter 2", {"open_chapter", "book_page", menuOpen, "button"},
       [&](ChapterRow* at) {
         auto* menu = openMenu(page, at);
         ASSERT_TRUE(menu);
         menu->findChild<QAction*>(menuOpen)->trigger();
         closeMenu(menu);
       }},
      {"double click in the top padding", "Chapter 1", tap, doubleClickAt([](ChapterRow*) { return QPoint(2, 2); })},
      {"double click on the name", "Chapter 2", tap,
       doubleClickAt([](ChapterRow* at) {
         auto* name = at->findChild<QLabel*>("chapterName");
         return name->mapTo(at, QPoint(2, name->height() / 2));
       })},
      {"double click in the gap before the buttons", "Chapter 1", tap, doubleClickAt([](ChapterRow* at) {
         auto* open = at->findChild<QPushButton*>(rowOpen);
         return QPoint(open->geometry().left() - 4, at->height() - 2);
       })},
  };
  for (const auto& opening : cases) {
    SCOPED_TRACE(opening.how);
    studio->setSelectedChapterID(std::nullopt);
    studio->setSelectedBookID(bookID);
    events.clear();
    opening.open(row(page, opening.chapter));
    EXPECT_FALSE(studio->selectedBookID());
    EXPECT_EQ(studio->selectedChapterID(), chapterIDs.at(opening.chapter));
    EXPECT_EQ(events, (std::vector<SeenEvent>{opening.event}));
  }
}

TEST_F(BookPageTest, CommandsRecordTheirEventAndThenAct) {
  writeLibrary({{"B", {{"Chapter 10", 0, ""}, {"Chapter 2", 0, ""}}}, {"E", {}}});
  ASSERT_TRUE(startAndLoad(2));
  auto* page = showPage("B");
  auto* empty = showPage("E");
  const Book b = *listedBook("B");
  const Book e = *listedBook("E");
  auto chapter = [&](const std::string& name) {
    for (const auto& listed : studio->chapters()) {
      if (listed.chapter == name) return listed;
    }
    return Chapter();
  };

  struct Case {
    const char* command;
    SeenEvent event;
    std::function<void()> press;
    std::function<bool()> acted;
  };
  auto click = [](BookPage* on, const char* id) {
    return [on, id] { QTest::mouseClick(on->findChild<QAbstractButton*>(id), Qt::LeftButton); };
  };
  auto rowClick = [&](const char* name, const char* id) {
    return [&, name, id] { QTest::mouseClick(row(page, name)->findChild<QAbstractButton*>(id), Qt::LeftButton); };
  };
  auto menuItem = [&](const char* name, const char* id) {
    return [&, name, id] {
      auto* menu = openMenu(page, row(page, name));
      ASSERT_TRUE(menu);
      menu->findChild<QAction*>(id)->trigger();
      closeMenu(menu);
    };
  };
  auto exported = [&](const char* name) {
    return [&, name] { return !panels.empty() && panels.back().title == "Export Chapter" &&
                              panels.back().suggestedName == std::string(name) + ".zip"; };
  };
  const std::vector<Case> cases = {
      {"Data & Cost", {"manage_costs", "book_page", dataAndCost, "button"}, click(page, dataAndCost),
       [&] { return studio->costSettingsBook() == b; }},
      {"Working Folder", {"open_working_folder_dialog", "book_page", workingFolder, "button"},
       click(page, workingFolder), [&] { return studio->workingFolderBook() == b; }},
      {"header Add Chapter to Book", {"add_chapter_to_book", "book_page", headerAdd, "button"}, click(page, headerAdd),
       [&] { return studio->library().newChapter() && studio->library().newChapter()->bookID == b.id; }},
      {"empty state Add Chapter to Book", {"add_chapter_to_book", "book_page", emptyAdd, "button"},
       click(empty, emptyAdd),
       [&] { return studio->library().newChapter() && studio->library().newChapter()->bookID == e.id; }},
      {"trash", {"open_delete_chapter_dialog", "book_page", rowDelete, "button"}, rowClick("Chapter 10", rowDelete),
       [&] { return studio->deletingChapter() == chapter("Chapter 10"); }},
      {"menu Delete Chapter", {"open_delete_chapter_dialog", "book_page", menuDelete, "button"},
       menuItem("Chapter 2", menuDelete), [&] { return studio->deletingChapter() == chapter("Chapter 2"); }},
      {"share", {"export_chapter", "book_page", rowExport, "button"}, rowClick("Chapter 10", rowExport),
       exported("Chapter 10")},
      {"menu Export Chapter", {"export_chapter", "book_page", menuExport, "button"}, menuItem("Chapter 2", menuExport),
       exported("Chapter 2")},
  };
  for (const auto& command : cases) {
    SCOPED_TRACE(command.command);
    studio->setCostSettingsBook(std::nullopt);
    studio->setWorkingFolderBook(std::nullopt);
    studio->setDeletingChapter(std::nullopt);
    studio->library().clearNewChapter();
    panels.clear();
    eventsAtPanel.clear();
    events.clear();
    ASSERT_FALSE(command.acted());
    // The moment the command acts, its event is already there.
    std::optional<std::vector<SeenEvent>> seenWhenActed;
    auto watch = [&] {
      if (!seenWhenActed && command.acted()) seenWhenActed = events;
    };
    auto changes = QObject::connect(studio.get(), &StudioModel::changed, watch);
    auto requests = QObject::connect(&studio->library(), &LibraryActions::libraryRequestsChanged, watch);
    command.press();
    QObject::disconnect(changes);
    QObject::disconnect(requests);
    if (!panels.empty()) seenWhenActed = std::vector<SeenEvent>(events.begin(), events.begin() + eventsAtPanel.back());
    EXPECT_TRUE(command.acted());
    ASSERT_TRUE(seenWhenActed);
    EXPECT_EQ(*seenWhenActed, (std::vector<SeenEvent>{command.event}));
  }
  // A cancelled export panel leaves nothing running.
  EXPECT_FALSE(studio->working());
  EXPECT_FALSE(studio->library().chapterExport());
}

TEST_F(BookPageTest, AManyChapterBookScrollsAndEachRowActsOnTheChapterItShows) {
  std::vector<StoredChapter> many;
  for (int i = 1; i <= 60; ++i) many.push_back({"Part " + std::to_string(i), i % 5, ""});
  writeLibrary({{"Long Book", many}});
  ASSERT_TRUE(startAndLoad(60));
  auto* page = showPage("Long Book");
  ASSERT_TRUE(page);
  page->resize(960, 420);
  test::processPendingEvents();
  auto* list = page->list();
  auto* bar = list->verticalScrollBar();
  EXPECT_EQ(list->chapters().size(), 60u);
  // Only the rows in view are made.
  EXPECT_LT(list->rows().size(), 20u);
  EXPECT_EQ(bar->maximum(), 60 * list->rowHeight() - list->viewport()->height());
  EXPECT_EQ(rowTexts(page, "chapterName").front(), "Part 1");

  // The wheel over a row scrolls the list. The event is marked as the system's and handed over
  // without sendEvent (which would unmark it), as Qt Test does with keys: only the system's wheel
  // events travel on to the parents of the widget under the mouse.
  auto* first = list->rows().front();
  const QPoint at = first->rect().center();
  QWheelEvent wheel(at, first->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(first, &wheel);
  EXPECT_GT(bar->value(), 0);

  bar->setValue(bar->maximum());
  test::processPendingEvents();
  const auto rows = list->rows();
  EXPECT_EQ(rows.back()->findChild<QLabel*>("chapterName")->text(), "Part 60");
  EXPECT_EQ(rows.back()->findChild<QLabel*>("chapterDetail")->text(), "0 takes \u00b7 complete");
  EXPECT_EQ(rows.back()->geometry().bottom(), list->viewport()->height() - 1);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->index(), rows[i - 1]->index() + 1);
    EXPECT_EQ(rows[i]->geometry().top(), rows[i - 1]->geometry().bottom() + 1);
  }
  QTest::mouseClick(rows.back()->findChild<QPushButton*>(rowOpen), Qt::LeftButton);
  EXPECT_EQ(studio->selectedChapterID(), chapterIDs.at("Part 60"));

  // A chapter out of view is scrolled to and shown by a reused row.
  auto* early = row(page, "Part 3");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->findChild<QLabel*>("chapterName")->text(), "Part 3");
  EXPECT_GE(early->geometry().top(), 0);
  QTest::mouseClick(early->findChild<QToolButton*>(rowDelete), Qt::LeftButton);
  ASSERT_TRUE(studio->deletingChapter());
  EXPECT_EQ(studio->deletingChapter()->id, chapterIDs.at("Part 3"));
}

// ---- Rename

TEST_F(BookPageTest, RenamingFromTheRowKeepsTheRulesOfTheName) {
  writeLibrary({{"Tales", {{"Caf\u00e9", 0, ""}, {"Intro", 0, ""}, {"storm", 0, ""}}}});
  ASSERT_TRUE(startAndLoad(3));
  auto* page = showPage("Tales");
  auto engine = studio->session().engine();

  struct Case {
    const char* chapter;
    QString typed;
    bool withReturn;
    bool enabled;
    std::optional<std::string> error;
    std::string stored;
    bool writes;
  };
  const std::vector<Case> cases = {
      // The untrimmed text differs, so Rename is on; the engine trims it and writes nothing.
      {"storm", "  storm", false, true, std::nullopt, "storm", false},
      {"storm", "Storm", true, true, std::nullopt, "Storm", true},
      {"Intro", QString::fromUtf8("CAF\u00c9"), false, true,
       std::string("This book already has a chapter called \u201cCAF\u00c9\u201d."), "Intro", false},
      {"Intro", "   ", true, false, std::string("Enter a chapter name."), "Intro", false},
  };
  for (const auto& rename : cases) {
    SCOPED_TRACE(rename.typed.toStdString());
    const std::string current = listedName(rename.chapter);
    auto* sheet = openRename(page, rename.chapter);
    ASSERT_TRUE(sheet);
    QPointer<RenameChapterSheet> guard(sheet);
    auto* field = sheet->findChild<QLineEdit*>(nameField);
    auto* button = sheet->findChild<QPushButton*>(renameButton);
    EXPECT_EQ(field->text().toStdString(), current);
    EXPECT_FALSE(button->isEnabled());  // the name as it is
    EXPECT_FALSE(sheet->findChild<QLabel*>("renameError")->isVisible());
    field->selectAll();
    QTest::keyClicks(field, rename.typed);
    ASSERT_EQ(field->text(), rename.typed);
    EXPECT_EQ(page->newName(), rename.typed.toStdString());
    EXPECT_EQ(button->isEnabled(), rename.enabled);

    const auto revision = load(*engine, chapterIDs.at(rename.chapter)).revision;
    const std::string line = "Chapter renamed to \u201c" + rename.stored + "\u201d.";
    const auto linesBefore = activityLines(line);
    events.clear();
    if (rename.withReturn) {
      QTest::keyClick(field, Qt::Key_Return);
    } else {
      QTest::mouseClick(button, Qt::LeftButton);
    }
    if (rename.error) {
      ASSERT_TRUE(eventually([&] { return guard && sheet->findChild<QLabel*>("renameError")->isVisible(); }));
      EXPECT_EQ(sheet->findChild<QLabel*>("renameError")->text().toStdString(), *rename.error);
      EXPECT_EQ(field->text(), rename.typed);
    } else {
      ASSERT_TRUE(eventually([&] { return !guard || !guard->isVisible(); }));
    }
    settle();
    EXPECT_EQ(listedName(rename.chapter), rename.stored);
    EXPECT_EQ(row(page, rename.chapter)->findChild<QLabel*>("chapterName")->text().toStdString(), rename.stored);
    EXPECT_EQ(load(*engine, chapterIDs.at(rename.chapter)).revision != revision, rename.writes);
    // One press, one request: one activity line for a success, none for a refusal.
    EXPECT_EQ(activityLines(line), linesBefore + (rename.error ? 0 : 1));
    EXPECT_EQ(events, (std::vector<SeenEvent>{{"edit_chapter", "book_page",
                                               rename.withReturn ? renameReturn : renameButton,
                                               rename.withReturn ? "on_submit" : "button"}}));
    if (guard && guard->isVisible()) {
      QTest::mouseClick(guard->findChild<QPushButton*>(renameCancel), Qt::LeftButton);
      EXPECT_TRUE(eventually([&] { return !guard || !guard->isVisible(); }));
    }
    EXPECT_FALSE(page->renaming());
  }
}

TEST_F(BookPageTest, ARefusedRenameIsForgottenOnceTheSheetCloses) {
  writeLibrary({{"Tales", {{"Caf\u00e9", 0, ""}, {"Intro", 0, ""}}}});
  ASSERT_TRUE(startAndLoad(2));
  auto* page = showPage("Tales");
  auto* sheet = openRename(page, "Intro");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->windowTitle(), "Rename Chapter");
  EXPECT_EQ(sheet->width(), 420);
  EXPECT_EQ(sheet->findChild<QLabel*>("renameHeading")->text(), "Rename Chapter");
  EXPECT_EQ(sheet->findChild<QLabel*>("renameNote")->text(),
            "Its takes, media, renders and settings stay with it; only the name changes.");
  auto* field = sheet->findChild<QLineEdit*>(nameField);
  EXPECT_EQ(field->placeholderText(), "Chapter name");
  field->selectAll();
  QTest::keyClicks(field, "cafe");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return page->renameError().has_value(); }));
  EXPECT_EQ(*page->renameError(), "This book already has a chapter called \u201ccafe\u201d.");

  QPointer<RenameChapterSheet> guard(sheet);
  events.clear();
  QTest::keyClick(sheet, Qt::Key_Escape);  // the Cancel button's key
  ASSERT_TRUE(eventually([&] { return !guard || !guard->isVisible(); }));
  EXPECT_EQ(events, (std::vector<SeenEvent>{{"cancel", "book_page", renameCancel, "button"}}));
  EXPECT_FALSE(page->renaming());

  auto* menu = openMenu(page, row(page, "Intro"));
  ASSERT_TRUE(menu);
  menu->findChild<QAction*>(menuRename)->trigger();
  closeMenu(menu);
  RenameChapterSheet* again = nullptr;
  ASSERT_TRUE(eventually([&] {
    again = page->renameSheet();
    return again && again->isVisible();
  }));
  EXPECT_EQ(again->findChild<QLineEdit*>(nameField)->text(), "Intro");
  EXPECT_FALSE(again->findChild<QLabel*>("renameError")->isVisible());
  EXPECT_FALSE(page->renameError());
  EXPECT_EQ(listedName("Intro"), "Intro");
}

// ---- The page in the studio window

class BookPageInStudioTest : public BookPageTest {
 protected:
  void SetUp() override {
    BookPageTest::SetUp();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    view.reset();
    BookPageTest::TearDown();
  }

  void clickStartEngine() {
    QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  }

  QTreeWidgetItem* sidebarRow(const QString& text) {
    auto* list = view->sidebar()->list();
    for (QTreeWidgetItemIterator it(list); *it; ++it) {
      if ((*it)->text(0) == text) return *it;
    }
    return nullptr;
  }
  void clickSidebarRow(const QString& text) {
    auto* list = view->sidebar()->list();
    auto* item = sidebarRow(text);
    ASSERT_TRUE(item) << text.toStdString();
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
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

  template <class Sheet>
  Sheet* shownSheet() {
    Sheet* found = nullptr;
    eventually([&] {
      found = view->findChild<Sheet*>();
      return found && found->isVisible();
    });
    if (found) {
      QApplication::setActiveWindow(found);
      test::processPendingEvents();
    }
    return found;
  }

  void dropFile(NewChapterSheet* sheet, const fs::path& file) {
    auto* zone = sheet->findChild<QWidget*>("c_64065f6185def1da");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    const QPoint middle = zone->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
  }

  std::unique_ptr<StudioView> view;
};

TEST_F(BookPageInStudioTest, ASelectedBookShowsItsPageAndTheCommandsOfMissingSheetsStayOff) {
  writeLibrary({{"The Lighthouse", {{"Chapter 1", 2, ""}, {"Chapter 2", 0, ""}}}});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 2; }));
  clickSidebarRow("The Lighthouse");
  auto* page = shownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->objectName(), "bookPage");
  EXPECT_EQ(text(page, "bookTitle"), "The Lighthouse");
  EXPECT_FALSE(view->content()->isVisible());
  // Sheets this window cannot show yet: cost settings, working folder, chapter deletion.
  for (const char* off : {dataAndCost, workingFolder}) EXPECT_FALSE(page->findChild<QPushButton*>(off)->isEnabled()) << off;
  EXPECT_TRUE(page->findChild<QPushButton*>(headerAdd)->isEnabled());
  auto* first = page->list()->rows().front();
  EXPECT_FALSE(first->findChild<QToolButton*>(rowDelete)->isEnabled());
  EXPECT_TRUE(first->findChild<QToolButton*>(rowRename)->isEnabled());
  EXPECT_TRUE(first->findChild<QToolButton*>(rowExport)->isEnabled());
  auto* menu = openMenu(page, first);
  ASSERT_TRUE(menu);
  EXPECT_FALSE(menu->findChild<QAction*>(menuDelete)->isEnabled());
  closeMenu(menu);

  // A chapter chosen in the sidebar takes the page's place.
  clickSidebarRow("Chapter 2");
  ASSERT_TRUE(eventually([&] { return view->content()->isVisible(); }));
  test::processPendingEvents();
  EXPECT_TRUE(view->findChildren<BookPage*>().isEmpty());
}

TEST_F(BookPageInStudioTest, AddChapterToBookOpensTheNewChapterFormWithTheBookChosen) {
  const auto ids = writeLibrary({{"Harbour Lights", {{"Chapter 1", 0, ""}}}, {"Another Book", {}}});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
  clickSidebarRow("Harbour Lights");
  auto* page = shownPage();
  ASSERT_TRUE(page);
  QTest::mouseClick(page->findChild<QPushButton*>(headerAdd), Qt::LeftButton);
  auto* sheet = shownSheet<NewChapterSheet>();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->findChild<QComboBox*>("c_43e2319958eaf138")->currentText(), "Harbour Lights");
  EXPECT_EQ(sheet->form().bookChoice(), ids.at("Harbour Lights"));
  EXPECT_EQ(count("add_chapter_to_book", headerAdd), 1u);
}

// What a new user does first: a book, a chapter in it, a better name, and the chapter opened.
TEST_F(BookPageInStudioTest, ANewUserMakesABookAddsAChapterRenamesItAndOpensIt) {
  const auto rec = recording("rec.wav");
  clickStartEngine();
  auto* newBook = view->sidebar()->findChild<QAction*>("c_3608ee013880aa33");
  ASSERT_TRUE(newBook && newBook->isEnabled());
  newBook->trigger();
  auto* bookSheet = shownSheet<NewBookSheet>();
  ASSERT_TRUE(bookSheet);
  QTest::keyClicks(bookSheet->findChild<QLineEdit*>("c_7ee5ce25e8593792"), "The Salt Road");
  QPointer<NewBookSheet> bookGuard(bookSheet);
  QTest::mouseClick(bookSheet->findChild<QPushButton*>("c_9b617bde12089d"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !bookGuard || !bookGuard->isVisible(); }));

  auto* page = shownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(text(page, "bookTitle"), "The Salt Road");
  EXPECT_EQ(text(page, "bookChapterCount"), "0 chapters");
  QTest::mouseClick(page->findChild<QPushButton*>(headerAdd), Qt::LeftButton);
  auto* chapterSheet = shownSheet<NewChapterSheet>();
  ASSERT_TRUE(chapterSheet);
  EXPECT_EQ(chapterSheet->findChild<QComboBox*>("c_43e2319958eaf138")->currentText(), "The Salt Road");
  dropFile(chapterSheet, rec);
  auto* create = chapterSheet->findChild<QPushButton*>("c_438a3d8750489d69");
  ASSERT_TRUE(eventually([&] { return create->isEnabled(); }));
  QPointer<NewChapterSheet> chapterGuard(chapterSheet);
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !chapterGuard || !chapterGuard->isVisible(); }));
  ASSERT_EQ(studio->chapters().size(), 1u);
  const std::string chapterID = studio->chapters().front().id;
  chapterIDs["Chapter 1"] = chapterID;

  clickSidebarRow("The Salt Road");
  page = shownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(text(page, "bookChapterCount"), "1 chapter");
  auto* sheet = openRename(page, "Chapter 1");
  ASSERT_TRUE(sheet);
  QPointer<RenameChapterSheet> renameGuard(sheet);
  auto* field = sheet->findChild<QLineEdit*>(nameField);
  field->selectAll();
  QTest::keyClicks(field, "Arrival");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return !renameGuard || !renameGuard->isVisible(); }));
  ASSERT_TRUE(eventually([&] { return rowTexts(page, "chapterName") == std::vector<std::string>{"Arrival"}; }));

  auto* shown = page->list()->rows().front();
  QTest::mouseDClick(shown, Qt::LeftButton, {}, QPoint(4, shown->height() / 2));
  EXPECT_EQ(studio->selectedChapterID(), chapterID);
  EXPECT_FALSE(studio->selectedBookID());
  ASSERT_TRUE(eventually([&] { return view->content()->isVisible(); }));
  EXPECT_EQ(view->findChild<QLabel*>("headerTitle")->text(), "Arrival");
  EXPECT_TRUE(sidebarRow("Arrival")->isSelected());
}

}  // namespace
}  // namespace vb

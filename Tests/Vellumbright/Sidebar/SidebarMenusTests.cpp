// The sidebar's context menus and Add menu in the main window, over a real library: which items
// each state allows, and what each item asks the model for.
#include <QToolButton>

#include "../MainWindow/MainWindowTestSupport.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"

namespace vb {
namespace {

using test::eventually;

const char* const addChapterToBook = "c_50dea8443a55b41a";
const char* const workingFolder = "c_b4803684c5bf8549";
const char* const exportChapter = "c_510e12e3566f91d1";
const char* const deleteChapter = "c_dc80c53271951948";

class SidebarMenusTest : public test::MainWindowFixture {
 protected:
  // Book "Moby" with chapters "Chapter 1" (c1) and "Chapter 2" (c2), written before the engine starts.
  void SetUp() override {
    test::MainWindowFixture::SetUp();
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    writeRecordedChapter(writer, "c1", "Chapter 1");
    writeRecordedChapter(writer, "c2", "Chapter 2");
    writer.close();
  }
  void start() {
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 2 && row("Moby") != nullptr; }));
    ASSERT_TRUE(settled());
  }
  Book moby() const { return studio->books().front(); }
  Chapter chapterNamed(const std::string& name) const {
    for (const auto& chapter : studio->chapters()) {
      if (chapter.chapter == name) return chapter;
    }
    ADD_FAILURE() << name;
    return {};
  }
  QToolButton* addButton() const { return view->findChild<QToolButton*>("addMenu"); }
  // Whether each of the four context menu items is enabled, book items first.
  std::vector<bool> contextItems() {
    std::vector<bool> enabled;
    QMenu* book = contextMenu(row("Moby"));
    EXPECT_TRUE(book);
    if (!book) return enabled;
    for (const char* id : {addChapterToBook, workingFolder}) enabled.push_back(item(book, id)->isEnabled());
    book->close();
    QMenu* chapter = contextMenu(row("Chapter 1"));
    EXPECT_TRUE(chapter);
    if (!chapter) return enabled;
    for (const char* id : {exportChapter, deleteChapter}) enabled.push_back(item(chapter, id)->isEnabled());
    chapter->close();
    return enabled;
  }
  // Chooses an item of the Add menu, as the pointer does.
  void chooseAdd(const char* id) {
    QMenu* menu = addButton()->menu();
    menu->popup(addButton()->mapToGlobal(QPoint(0, addButton()->height())));
    QAction* action = item(menu, id);
    ASSERT_TRUE(action && action->isEnabled()) << id;
    choose(menu, action);
  }
  void chooseContext(const char* rowText, const char* id) {
    QMenu* menu = contextMenu(row(rowText));
    ASSERT_TRUE(menu);
    QAction* action = item(menu, id);
    ASSERT_TRUE(action && action->isEnabled()) << id;
    choose(menu, action);
  }
};

TEST_F(SidebarMenusTest, ItemsFollowTheEngineAndLongWork) {
  start();
  struct Row {
    const char* state;
    bool add;
    std::vector<bool> items;  // Add Chapter to Book, Working Folder, Export Chapter, Delete Chapter
  };
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(addButton()->isEnabled(), row.add);
    EXPECT_EQ(contextItems(), row.items);
  };
  check({"connected", true, {true, true, true, true}});
  studio->setWorking(true);
  check({"working", false, {true, true, false, false}});
  studio->setWorking(false);
  // A script run waiting at its cost question is long work, but no import or export: only
  // deletion waits for it.
  ASSERT_TRUE(holdScriptRun(chapterNamed("Chapter 2").id));
  ASSERT_TRUE(studio->busy() && !studio->working());
  check({"busy", true, {true, true, true, false}});
  ASSERT_TRUE(endHeldRun());
  // The connection lost with the rows still listed.
  const auto books = studio->books();
  const auto chapters = studio->chapters();
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  studio->setBooks(books);
  studio->setChapters(chapters);
  ASSERT_TRUE(row("Moby"));
  check({"disconnected", false, {true, true, false, false}});
}

TEST_F(SidebarMenusTest, AddChapterToBookAsksForAChapterOfThatBookOnlyWhileConnected) {
  start();
  const Book book = moby();
  const auto books = studio->books();
  const auto chapters = studio->chapters();
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  studio->setBooks(books);
  studio->setChapters(chapters);
  {
    test::RecordedEvents recorded;
    chooseContext("Moby", addChapterToBook);
    test::processPendingEvents();
    EXPECT_FALSE(studio->library().newChapter()) << "nothing is asked without an engine";
    EXPECT_FALSE(view->sheets().sheet(SheetBinding::newChapter));
    EXPECT_EQ(recorded.events, std::vector<std::string>{std::string("open_add_chapter_to_book_dialog ") + addChapterToBook});
  }
  start();
  chooseContext("Moby", addChapterToBook);
  ASSERT_TRUE(studio->library().newChapter());
  EXPECT_EQ(studio->library().newChapter()->bookID, std::optional<std::string>(book.id));
  ASSERT_TRUE(view->sheets().sheet(SheetBinding::newChapter));
  EXPECT_TRUE(view->sheets().sheet(SheetBinding::newChapter)->isVisible());
}

TEST_F(SidebarMenusTest, AddChapterTargetsTheSelectedChaptersBookOrNone) {
  start();
  const Book book = moby();
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {"nothing selected", std::nullopt}, {"Chapter 2", book.id}};
  for (const auto& [selected, wanted] : cases) {
    SCOPED_TRACE(selected);
    if (std::string(selected) != "nothing selected") {
      auto* list = view->sidebar()->list();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row(selected)).center());
      ASSERT_EQ(studio->selectedChapterID(), chapterNamed(selected).id);
      ASSERT_FALSE(studio->selectedBookID());
    }
    chooseAdd("c_fd6f51846be26bae");
    ASSERT_TRUE(studio->library().newChapter());
    EXPECT_EQ(studio->library().newChapter()->bookID, wanted);
    // Closing the form answers the request.
    QTest::keyClick(view->sheets().sheet(SheetBinding::newChapter), Qt::Key_Escape);
    EXPECT_FALSE(studio->library().newChapter());
  }
}

TEST_F(SidebarMenusTest, EachItemRecordsItsEventBeforeAskingForItsSheet) {
  start();
  const Book book = moby();
  const Chapter chapter = chapterNamed("Chapter 1");
  struct Case {
    const char* name;
    std::function<void()> choose;
    std::function<bool()> asked;
    std::string event;
  };
  const std::vector<Case> cases{
      {"Working Folder", [&] { chooseContext("Moby", workingFolder); },
       [&] { return studio->workingFolderBook() == std::optional<Book>(book); },
       std::string("open_working_folder_dialog ") + workingFolder},
      {"Delete Chapter", [&] { chooseContext("Chapter 1", deleteChapter); },
       [&] { return studio->deletingChapter() == std::optional<Chapter>(chapter); },
       std::string("open_delete_chapter_dialog ") + deleteChapter},
      {"Sample Projects", [&] { chooseAdd("c_6af94eafcc3922c2"); }, [&] { return studio->presentingSamples(); },
       "open_import_chapter_dialog c_6af94eafcc3922c2"},
      {"New Book", [&] { chooseAdd("c_3608ee013880aa33"); }, [&] { return studio->presentingNewBook(); },
       "open_new_book_dialog c_3608ee013880aa33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordedEvents recorded;
    std::optional<std::size_t> eventsWhenAsked;
    auto watch = QObject::connect(studio.get(), &StudioModel::changed, [&] {
      if (!eventsWhenAsked && c.asked()) eventsWhenAsked = recorded.events.size();
    });
    c.choose();
    QObject::disconnect(watch);
    EXPECT_TRUE(c.asked());
    EXPECT_EQ(eventsWhenAsked, std::optional<std::size_t>(1)) << "recorded before it acted";
    EXPECT_EQ(recorded.events, std::vector<std::string>{c.event});
  }
  // The new-book sheet is presented; the others are not in this build and show nothing.
  EXPECT_TRUE(view->sheets().sheet(SheetBinding::presentingNewBook));
  EXPECT_FALSE(view->sheets().sheet(SheetBinding::workingFolderBook));
}

}  // namespace
}  // namespace vb

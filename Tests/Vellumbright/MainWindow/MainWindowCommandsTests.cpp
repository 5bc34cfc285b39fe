// The main window's chapter commands as a user meets them: the toolbar, the welcome and the
// sidebar's Add menu import a chapter archive, the toolbar exports the selected chapter, Render
// Queue and Servers open their windows, and the error banner links web addresses.
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>

#include "MainWindowTestSupport.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "VellumbrightCore/Archives/ChapterImport.hpp"

namespace vb {
namespace {

using test::eventually;

const char* const importLine = "Chapter imported. Existing render jobs will not run automatically.";
const char* const toolbarImport = "c_98a887dabfef0d94";
const char* const toolbarExport = "c_510e11e3566f901e";
const char* const toolbarRefresh = "c_4d1dd75923fd09d4";

class MainWindowCommandsTest : public test::MainWindowFixture {
 protected:
  QToolButton* tool(const char* id) const { return view->findChild<QToolButton*>(id); }
  void startFromToolbar() {
    QTest::mouseClick(tool("c_33952dbe7f19f2e5"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
    ASSERT_TRUE(settled());
  }
};

// ---- Toolbar enabling rules

TEST_F(MainWindowCommandsTest, ImportAndExportFollowTheEngineTheChapterAndLongWork) {
  struct Row {
    const char* state;
    bool importEnabled, exportEnabled, refreshEnabled;
  };
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(tool(toolbarImport)->isEnabled(), row.importEnabled);
    EXPECT_EQ(tool(toolbarExport)->isEnabled(), row.exportEnabled);
    EXPECT_EQ(tool(toolbarRefresh)->isEnabled(), row.refreshEnabled);
  };
  {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    writeRecordedChapter(writer, "c1", "Chapter 1");
    writer.close();
  }
  // A chapter id still selected changes nothing without a library.
  studio->setSelectedChapterID(std::string("c1"));
  check({"no library", false, false, false});
  studio->setSelectedChapterID(std::nullopt);
  startFromToolbar();
  check({"connected, no chapter", true, false, true});
  studio->setSelectedChapterID(std::string("c1"));
  ASSERT_TRUE(settled());
  check({"connected, a chapter", true, true, true});
  studio->setWorking(true);
  check({"working", false, false, false});
  studio->setWorking(false);
  // A script run waiting at its cost question is long work, but no import or export.
  ASSERT_TRUE(holdScriptRun("c1"));
  ASSERT_TRUE(studio->busy());
  ASSERT_FALSE(studio->working());
  check({"busy, not working", true, true, true});
  ASSERT_TRUE(endHeldRun());
}

TEST_F(MainWindowCommandsTest, RenderQueueAndServersAreAlwaysEnabled) {
  for (const char* id : {"c_93a6c3883b36f3dd", "c_9ff6382607b069b3"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(tool(id)->isEnabled());
  }
  startFromToolbar();
  studio->setWorking(true);
  EXPECT_TRUE(tool("c_93a6c3883b36f3dd")->isEnabled());
  EXPECT_TRUE(tool("c_9ff6382607b069b3")->isEnabled());
  studio->setWorking(false);
}

TEST_F(MainWindowCommandsTest, RenderQueueAndServersOpenOneWindowEachThroughTheRegistry) {
  test::RecordedEvents recorded;
  WindowRegistry registry(*studio);
  auto* window = qobject_cast<StudioView*>(registry.open("studio"));
  ASSERT_TRUE(window);
  struct Case {
    const char* control;
    const char* window;
    const char* event;
  };
  for (const Case& c : {Case{"c_93a6c3883b36f3dd", "queue", "open_render_queue"},
                        Case{"c_9ff6382607b069b3", "vast", "open_vast_servers"}}) {
    SCOPED_TRACE(c.window);
    recorded.events.clear();
    auto* button = window->findChild<QToolButton*>(c.control);
    ASSERT_TRUE(button && button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    const auto first = test::windowsNamed(c.window);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first.front()->isWindow());
    // Not in this build yet: the registry's stand-in says so.
    EXPECT_TRUE(first.front()->findChild<QLabel*>("notBuiltLine"));
    QTest::mouseClick(button, Qt::LeftButton);
    const auto second = test::windowsNamed(c.window);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.front(), first.front()) << "the second press brings the same window forward";
    EXPECT_EQ(recorded.events, (std::vector<std::string>{std::string(c.event) + " " + c.control,
                                                         std::string(c.event) + " " + c.control}));
  }
}

// ---- Import, from each of its three places

struct ImportPlace {
  const char* name;
  const char* control;
  const char* event;
};

class ChapterImportPlacesTest : public MainWindowCommandsTest, public ::testing::WithParamInterface<ImportPlace> {
 protected:
  void use(const ImportPlace& place) {
    const std::string control = place.control;
    if (control == "c_98a88adabfef12ad") {
      auto* button = view->findChild<QPushButton*>(place.control);
      ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
      QTest::mouseClick(button, Qt::LeftButton);
    } else if (control == toolbarImport) {
      ASSERT_TRUE(tool(toolbarImport)->isEnabled());
      QTest::mouseClick(tool(toolbarImport), Qt::LeftButton);
    } else {
      auto* add = view->findChild<QToolButton*>("addMenu");
      ASSERT_TRUE(add && add->isEnabled());
      QMenu* menu = add->menu();
      menu->popup(add->mapToGlobal(QPoint(0, add->height())));
      QAction* action = item(menu, place.control);
      ASSERT_TRUE(action && action->isEnabled());
      EXPECT_EQ(action->text(), "Import Chapter\u2026");
      choose(menu, action);
    }
  }
};

TEST_P(ChapterImportPlacesTest, ImportsTheArchiveAndSelectsItsChapter) {
  const auto zip = exportedChapter();
  startFromToolbar();
  test::RecordedEvents recorded;
  panelAnswers.push_back(zip);
  use(GetParam());
  ASSERT_TRUE(eventually([&] { return studio->selectedChapterID().has_value(); })) << studio->error().value_or("");
  ASSERT_TRUE(settled());
  ASSERT_EQ(shownPanels.size(), 1u);
  EXPECT_EQ(shownPanels.front().title, "Import Chapter");
  ASSERT_EQ(studio->chapters().size(), 1u);
  const Chapter chapter = studio->chapters().front();
  EXPECT_EQ(chapter.shots, 2);
  EXPECT_EQ(studio->selectedChapterID(), chapter.id);
  EXPECT_FALSE(studio->selectedBookID());
  auto* current = view->sidebar()->list()->currentItem();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->text(0), "Chapter 1");
  EXPECT_TRUE(current->isSelected());
  EXPECT_EQ(studio->activity().back(), importLine);
  const std::size_t shown = std::min<std::size_t>(studio->activity().size(), 5);
  EXPECT_EQ(view->findChild<QLabel*>(QString("activity%1").arg(shown - 1))->text(), importLine);
  EXPECT_FALSE(view->findChild<QWidget*>("errorBanner")->isVisible());
  // The control's event comes first, before the panel is even answered.
  ASSERT_GE(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0], std::string(GetParam().event) + " " + GetParam().control);
  EXPECT_EQ(recorded.events[1], "respond_to_native_dialog c_191d2300c461fc86");
}

TEST_P(ChapterImportPlacesTest, ACancelledPanelChangesNothing) {
  startFromToolbar();
  const auto activity = studio->activity();
  panelAnswers.push_back(std::nullopt);
  use(GetParam());
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(studio->chapters().empty());
  EXPECT_TRUE(studio->books().empty());
  // Nothing reached the library itself either.
  for (const char* collection : {"native_projects", "native_books"}) {
    EXPECT_TRUE(studio->session().engine()->find(collection, Document::object()).empty()) << collection;
  }
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_FALSE(studio->error());
  EXPECT_FALSE(studio->working());
}

INSTANTIATE_TEST_SUITE_P(Places, ChapterImportPlacesTest,
                         ::testing::Values(ImportPlace{"welcome", "c_98a88adabfef12ad", "open_import_chapter_dialog"},
                                           ImportPlace{"toolbar", "c_98a887dabfef0d94", "import_chapter"},
                                           ImportPlace{"add_menu", "c_98a889dabfef10fa", "open_import_chapter_dialog"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Export

TEST_F(MainWindowCommandsTest, ExportChapterOnAChapterRowWritesAnArchiveAnotherLibraryImports) {
  const auto zip = exportedChapter();
  startFromToolbar();
  panelAnswers.push_back(zip);
  QTest::mouseClick(tool(toolbarImport), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->selectedChapterID().has_value(); }));
  ASSERT_TRUE(settled());
  const std::string id = *studio->selectedChapterID();
  const auto takes = load(*studio->session().engine(), id).project["shots"];
  ASSERT_EQ(takes.size(), 2u);

  test::RecordedEvents recorded;
  QMenu* menu = contextMenu(row("Chapter 1"));
  ASSERT_TRUE(menu);
  QAction* exportItem = item(menu, "c_510e12e3566f91d1");
  ASSERT_TRUE(exportItem && exportItem->isEnabled());
  EXPECT_EQ(exportItem->text(), "Export Chapter\u2026");
  const auto written = outside.path() / "Exported.zip";
  panelAnswers.push_back(written);
  choose(menu, exportItem);
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 2; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(shownPanels.back().title, "Export Chapter");
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Exported.zip.");
  // The event comes before the panel's answer.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"export_chapter c_510e12e3566f91d1",
                                                       "respond_to_native_dialog c_b1f29fb0ff3f776d"}));
  ASSERT_TRUE(std::filesystem::exists(written));

  test::ArchiveLibrary second;
  const std::string copy = importChapter(*second.engine, written, std::nullopt, std::nullopt);
  const auto copied = load(*second.engine, copy).project["shots"];
  ASSERT_EQ(copied.size(), takes.size());
  for (std::size_t i = 0; i < takes.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* field : {"number", "title", "text", "start", "end"}) EXPECT_EQ(copied[i][field], takes[i][field]) << field;
  }
}

TEST_F(MainWindowCommandsTest, TheToolbarExportsTheSelectedChapter) {
  const auto zip = exportedChapter();
  startFromToolbar();
  EXPECT_FALSE(tool(toolbarExport)->isEnabled());
  panelAnswers.push_back(zip);
  QTest::mouseClick(tool(toolbarImport), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->selectedChapterID().has_value(); }));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(tool(toolbarExport)->isEnabled());
  test::RecordedEvents recorded;
  const auto written = outside.path() / "From the toolbar.zip";
  panelAnswers.push_back(written);
  QTest::mouseClick(tool(toolbarExport), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 2; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(shownPanels.back().suggestedName, "Chapter 1.zip");
  EXPECT_TRUE(std::filesystem::exists(written));
  EXPECT_EQ(studio->activity().back(), "Chapter exported to From the toolbar.zip.");
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"export_chapter c_510e11e3566f901e",
                                                       "respond_to_native_dialog c_b1f29fb0ff3f776d"}));
}

// ---- A new user's first chapter

TEST_F(MainWindowCommandsTest, ANewUserImportsExportsAndAddsAChapterToTheBook) {
  const auto zip = exportedChapter();
  startFromToolbar();
  // Import from the welcome.
  panelAnswers.push_back(zip);
  QTest::mouseClick(view->findChild<QPushButton*>("c_98a88adabfef12ad"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return row("Chapter 1") != nullptr && studio->selectedChapterID(); }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(studio->activity().back(), importLine);
  // Export it from its row.
  QMenu* menu = contextMenu(row("Chapter 1"));
  ASSERT_TRUE(menu);
  panelAnswers.push_back(outside.path() / "Mine.zip");
  choose(menu, item(menu, "c_510e12e3566f91d1"));
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 2; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Mine.zip.");
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "Mine.zip"));
  // Then a second chapter for its book.
  const Book book = studio->books().front();
  menu = contextMenu(row(book.title));
  ASSERT_TRUE(menu);
  choose(menu, item(menu, "c_50dea8443a55b41a"));
  ASSERT_TRUE(studio->library().newChapter());
  EXPECT_EQ(studio->library().newChapter()->bookID, std::optional<std::string>(book.id));
  QDialog* form = view->sheets().sheet(SheetBinding::newChapter);
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_FALSE(view->findChild<QWidget*>("errorBanner")->isVisible());
}

// ---- Error banner

TEST_F(MainWindowCommandsTest, OnlyWebAddressesInTheErrorBecomeLinks) {
  auto* text = view->findChild<QLabel*>("errorText");
  ASSERT_TRUE(text);
  studio->setError(std::string("See https://example.test/help <b>now</b>"));
  ASSERT_TRUE(view->findChild<QWidget*>("errorBanner")->isVisible());
  EXPECT_EQ(text->textFormat(), Qt::RichText);
  EXPECT_EQ(text->text().count("<a href="), 1);
  EXPECT_TRUE(text->text().contains("href=\"https://example.test/help\""));
  QTextDocument shown;
  shown.setHtml(text->text());
  EXPECT_EQ(shown.toPlainText(), "See https://example.test/help <b>now</b>") << "the markup shows as written";
  EXPECT_TRUE(text->textInteractionFlags() & Qt::LinksAccessibleByMouse);

  studio->setError(std::string("Couldn't read file:///etc/passwd."));
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(text->text(), "Couldn't read file:///etc/passwd.");
  EXPECT_FALSE(text->textInteractionFlags() & Qt::LinksAccessibleByMouse);
}

}  // namespace
}  // namespace vb

// A new user's first video export: Start Engine in the studio window, a click on the chapter in
// the sidebar, File ▸ Export Video…, "Export Joined Video"; the file lands in the chosen folder
// and the activity panel says when it started and when it finished.
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QTreeWidget>

#include "VideoExportViewSupport.hpp"
#include "Vellumbright/App/MenuCommands.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"

namespace vb {
namespace {

using test::eventually;

class VideoExportJourneyTest : public test::VideoExportFixture {
 protected:
  void TearDown() override {
    // The registry was built on *studio, so it goes first, while that studio still exists.
    registry.reset();
    test::VideoExportFixture::TearDown();
  }
  std::unique_ptr<WindowRegistry> registry;
};

TEST_F(VideoExportJourneyTest, FileExportVideoExportsTheSelectedChapterIntoTheChosenFolder) {
  // Stored before the registry and its windows are made. SetUp has already cleared this key and
  // the base TearDown clears it again, so the choice stays inside this test.
  platform::UserDefaults::standard().set(VideoExportView::folderKey, out.path().string());
  registry = std::make_unique<WindowRegistry>(*studio);
  VideoExportView::install(*registry);
  auto* window = qobject_cast<StudioView*>(registry->open("studio"));
  ASSERT_TRUE(window);
  QTest::mouseClick(window->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));

  auto* list = window->sidebar()->list();
  // The tree is ready once it holds one book with two chapters under it.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 2; }));
  QTreeWidgetItem* row = list->topLevelItem(0)->child(0);
  // Position 0 means the row's text starts with the chapter name; more text may follow it.
  ASSERT_EQ(row->text(0).toStdString().find("Chapter 1"), 0u) << row->text(0).toStdString();
  list->scrollToItem(row);
  // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to the
  // list. The scroll before it brings the row into view.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_EQ(studio->selectedChapterID(), std::optional<std::string>(test::firstChapter));

  QMenu* file = window->menuBar()->findChild<QMenu*>("fileMenu");
  ASSERT_TRUE(file);
  QAction* exportVideo = nullptr;
  for (auto* action : file->actions()) {
    if (action->objectName() == MenuCommands::exportVideoID) exportVideo = action;
  }
  ASSERT_TRUE(exportVideo);
  // A disabled action would ignore the click, so the test waits for it first.
  ASSERT_TRUE(eventually([&] { return exportVideo->isEnabled(); }));
  // popup returns at once, where exec would block here until the menu closed.
  file->popup(window->mapToGlobal(QPoint(20, 20)));
  QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(exportVideo).center());
  // A menu left open would keep grabbing the mouse input meant for the export window.
  if (file->isVisible()) file->hide();
  test::processPendingEvents();

  QWidget* exportWindow = registry->window("video-export");
  ASSERT_TRUE(exportWindow);
  EXPECT_EQ(exportWindow->windowTitle(), "Export Video");
  EXPECT_EQ(exportWindow->size(), QSize(820, 900));
  auto* exports = exportWindow->findChild<VideoExportView*>();
  ASSERT_TRUE(exports);
  ASSERT_TRUE(eventually([&] { return exports->page() == VideoExportView::Page::form; }));
  auto* start = exports->findChild<QPushButton*>(VideoExportForm::startExportID);
  ASSERT_TRUE(eventually([&] { return start->isEnabled(); }));
  EXPECT_EQ(start->text(), "Export Joined Video");
  QTest::mouseClick(start, Qt::LeftButton);
  // Each poll also moves the fixture's timers on by 1.0, so work that waits on them can go forward
  // while the export runs.
  ASSERT_TRUE(eventually([&] {
    timers->advance(1.0);
    return !activity("Video export finished").empty();
  }, 60000));

  // The prefix ends in a space and so catches every line of the form "Video export ...". Comparing
  // whole vectors demands one start and one finish, in that order, and nothing else under that
  // prefix.
  EXPECT_EQ(activity("Video export "),
            (std::vector<std::string>{"Video export started: My_Book_Chapter_1_export.mp4",
                                      "Video export finished: My_Book_Chapter_1_export.mp4"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(out.path() / "My_Book_Chapter_1_export.mp4"));
  // The main window's activity panel shows both lines.
  ASSERT_TRUE(eventually([&] {
    // Labels are counted, not lines: one label holding both texts counts once. The limit is a
    // minimum, so the same text shown in a further label does no harm.
    int found = 0;
    for (auto* label : window->findChildren<QLabel*>()) {
      const QString line = label->text();
      if (line.contains("Video export started: My_Book_Chapter_1_export.mp4") ||
          line.contains("Video export finished: My_Book_Chapter_1_export.mp4")) {
        ++found;
      }
    }
    return found >= 2;
  }));
}

}  // namespace
}  // namespace vb

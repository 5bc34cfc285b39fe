#include <QSignalSpy>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "../StudioFixture.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"

namespace vb {
namespace {

class LibrarySidebarTest : public test::StudioFixture {};

TEST_F(LibrarySidebarTest, SelectionValueFollowsTheRules) {
  LibrarySidebar sidebar(*studio);
  QSignalSpy chapterChanges(studio.get(), &StudioModel::selectedChapterIDChanged);
  sidebar.writeSelectionValue(std::string("chapter-1"));
  EXPECT_EQ(studio->selectedChapterID(), "chapter-1");
  EXPECT_FALSE(studio->selectedBookID());
  EXPECT_EQ(sidebar.selectionValue(), "chapter-1");
  sidebar.writeSelectionValue(std::string("chapter-1"));  // the same value again announces nothing
  EXPECT_EQ(chapterChanges.count(), 1);
  sidebar.writeSelectionValue(std::string("book:b1"));
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_EQ(studio->selectedBookID(), "b1");
  EXPECT_EQ(sidebar.selectionValue(), "book:b1");
  sidebar.writeSelectionValue(std::nullopt);
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_FALSE(studio->selectedBookID());
  // Set both from elsewhere: the book wins in the list.
  studio->setSelectedChapterID(std::string("c"));
  studio->setSelectedBookID(std::string("b"));
  EXPECT_EQ(sidebar.selectionValue(), "book:b");
}

TEST_F(LibrarySidebarTest, EmptyLibraryRowCannotBeSelected) {
  LibrarySidebar sidebar(*studio);
  auto* list = sidebar.list();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "No books yet");
  list->setCurrentItem(list->topLevelItem(0));
  EXPECT_FALSE(studio->selectedChapterID());
  EXPECT_FALSE(studio->selectedBookID());
}

TEST_F(LibrarySidebarTest, CostButtonShowsTheSessionTotal) {
  LibrarySidebar sidebar(*studio);
  auto* add = sidebar.findChild<QWidget*>("c_b24d8db99b1b3b06");
  ASSERT_TRUE(add);
  EXPECT_EQ(sidebar.findChild<QToolButton*>("c_b24d8db99b1b3b06")->text(), "Session $0.00");
  EXPECT_EQ(sidebar.findChild<QToolButton*>("c_b24d8db99b1b3b06")->toolTip(),
            "Spending in this session (0 billable calls). Open Costs for chapters, books and exports.");
}

TEST_F(LibrarySidebarTest, BudgetNoticeShowsUntilClicked) {
  LibrarySidebar sidebar(*studio);
  sidebar.show();
  auto* notice = sidebar.findChild<QPushButton*>("c_27a71b8305148430");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->isVisible());
  studio->costs.setNotice(std::string("This chapter is over its budget."));
  sidebar.reload();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "This chapter is over its budget.");
  QTest::mouseClick(notice, Qt::LeftButton);
  EXPECT_FALSE(studio->costs.notice());
  sidebar.reload();
  EXPECT_FALSE(notice->isVisible());
}

}  // namespace
}  // namespace vb

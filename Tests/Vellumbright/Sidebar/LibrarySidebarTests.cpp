#include <QSignalSpy>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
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

TEST_F(LibrarySidebarTest, NewBookRecordsItsEventThenAsksForTheNewBookSheet) {
  platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
  std::vector<std::string> controls;
  VellumbrightAnalytics::sink = [&](const std::string&, const VellumbrightAnalytics::Parameters& p) {
    controls.push_back(std::get<std::string>(p.at("control_id")));
  };
  LibrarySidebar sidebar(*studio);
  auto* item = sidebar.findChild<QAction*>("c_3608ee013880aa33");
  ASSERT_TRUE(item);
  // The item sits in the menu of the bar's Add button.
  auto* add = qobject_cast<QToolButton*>(item->parent()->parent());
  ASSERT_TRUE(add);
  EXPECT_EQ(add->text(), "Add");
  EXPECT_EQ(item->text(), "New Book\u2026");
  EXPECT_FALSE(add->isEnabled());  // the whole Add menu waits for the engine
  ASSERT_TRUE(startEngine());
  sidebar.reload();
  EXPECT_TRUE(add->isEnabled());
  EXPECT_TRUE(item->isEnabled());
  std::optional<std::size_t> recordedWhenAsked;
  QObject::connect(studio.get(), &StudioModel::changed, [&] {
    if (studio->presentingNewBook() && !recordedWhenAsked) recordedWhenAsked = controls.size();
  });
  item->trigger();
  EXPECT_TRUE(studio->presentingNewBook());
  EXPECT_EQ(recordedWhenAsked, std::optional<std::size_t>(1));
  EXPECT_EQ(controls, std::vector<std::string>{"c_3608ee013880aa33"});
  VellumbrightAnalytics::sink = nullptr;
  platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
}

}  // namespace
}  // namespace vb

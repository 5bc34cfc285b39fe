// The take area while a filter is in force: the grid over the result, or the empty state that
// says why nothing matches, where it stands, and what "Clear Filters" clears.
#include "Vellumbright/RenderViews/FilteredTakeGrid.hpp"

#include <QLabel>
#include <QPushButton>

#include "../StudioFixture.hpp"
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"

namespace vb {
namespace {

// The position counts from zero and the number from one, so takeAt(4) gives the id "take-4", the
// number 5 and the title "Take 5".
Take takeAt(int position) {
  Take take;
  take.id = "take-" + std::to_string(position);
  take.number = position + 1;
  take.title = "Take " + std::to_string(position + 1);
  return take;
}

class FilteredTakeGridTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    // The consent flag and the sink are both process-wide, so TearDown has to undo both or they
    // would carry over into later tests.
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    // Flattens an event to "event view_name control_id", so a test can compare it as one string.
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back(event + " " + std::get<std::string>(p.at("view_name")) + " " +
                       std::get<std::string>(p.at("control_id")));
    };
  }
  void TearDown() override {
    // The sink captures this fixture, so it is cleared before the fixture object goes away.
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    // The view was built on *studio, so it is destroyed before the base fixture tears down.
    view.reset();
    StudioFixture::TearDown();
  }

  // Replaces the view of an earlier call, so pointers into that one are dead afterwards. Pending
  // events are processed before returning, so that tests read positions and visibility from a
  // settled layout.
  FilteredTakeGrid& show(std::vector<Take> takes, int height = 700) {
    view = std::make_unique<FilteredTakeGrid>(
        *studio, std::move(takes), [](const Take& take, std::optional<std::filesystem::path>, QWidget* parent) {
          return new QLabel(QString::fromStdString(take.title), parent);
        });
    view->resize(900, height);
    view->show();
    test::processPendingEvents();
    return *view;
  }

  std::vector<std::string> events;
  std::unique_ptr<FilteredTakeGrid> view;
};

TEST_F(FilteredTakeGridTest, ATextThatMatchesNothingShowsTheEmptySearch) {
  studio->setTakeFilter("zzz");
  show({});
  EXPECT_EQ(view->grid(), nullptr);
  ASSERT_TRUE(view->placeholder()->isVisible());
  EXPECT_EQ(view->placeholderTitle()->text(), "No Results for \u201czzz\u201d");
  EXPECT_EQ(view->placeholderDescription()->text(), "Check the spelling or try a new search.");
  EXPECT_FALSE(view->clearButton()->isVisible());
}

TEST_F(FilteredTakeGridTest, ACastFilterThatMatchesNothingOffersToClearBothFilters) {
  // With or without a search text the expectations are the same: the cast filter decides which
  // placeholder shows.
  for (const char* text : {"", "harbour"}) {
    SCOPED_TRACE(text);
    studio->setTakeFilter(text);
    studio->setCastFilter(StudioModel::CastFilter{{"Ada"}, {}, false, false});
    show({});
    EXPECT_EQ(view->placeholderTitle()->text(), "No takes match these filters");
    EXPECT_EQ(view->placeholderDescription()->text(),
              "Change the cast filter or clear the filters to see every take.");
    auto* clear = view->findChild<QPushButton*>("c_322b9ec93bcf9235");
    ASSERT_TRUE(clear);
    ASSERT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->text(), "Clear Filters");
    events.clear();
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(events, std::vector<std::string>{"clear_take_filter filtered_take_grid c_322b9ec93bcf9235"});
    // One click empties the text filter as well as the cast filter. The view follows without
    // another setTakes or show call, which is why the button can be checked straight away.
    EXPECT_EQ(studio->takeFilter(), "");
    EXPECT_FALSE(studio->castFilter());
    EXPECT_FALSE(view->clearButton()->isVisible()) << "now the plain empty search";
  }
}

TEST_F(FilteredTakeGridTest, ThePlaceholderStandsAtTheTopWhateverTheHeight) {
  studio->setTakeFilter("zzz");
  // A placeholder centred vertically would move with these heights; the expected 32 pixels from
  // the top stay the same for 300, 700 and 1600.
  for (int height : {300, 700, 1600}) {
    SCOPED_TRACE(height);
    show({}, height);
    const QPoint at = view->placeholder()->mapTo(view.get(), QPoint(0, 0));
    EXPECT_EQ(at.y(), 32);
    // Halving whole pixels rounds down, so the two midpoints may differ by one.
    EXPECT_NEAR(at.x() + view->placeholder()->width() / 2, view->width() / 2, 1) << "centred";
  }
}

TEST_F(FilteredTakeGridTest, AResultShowsInTheGridAndANewOneKeepsItsCards) {
  show({takeAt(4)});
  ASSERT_TRUE(view->grid());
  EXPECT_TRUE(view->grid()->isVisible());
  EXPECT_FALSE(view->placeholder()->isVisible());
  EXPECT_EQ(view->grid()->slotIDs(), std::vector<std::string>{"0:take-4"});
  // The cell's address is kept to show that a longer result reuses the existing widget for take-4
  // and does not build an equal one.
  QWidget* first = view->grid()->cell(0);
  view->setTakes({takeAt(4), takeAt(9)});
  EXPECT_EQ(view->grid()->cell(0), first);
  EXPECT_EQ(view->grid()->slotIDs(), (std::vector<std::string>{"0:take-4", "1:take-9"}));
  studio->setTakeFilter("zzz");
  view->setTakes({});
  // An empty result removes the grid itself; it is not merely hidden.
  EXPECT_EQ(view->grid(), nullptr);
  EXPECT_TRUE(view->placeholder()->isVisible());
}

}  // namespace
}  // namespace vb

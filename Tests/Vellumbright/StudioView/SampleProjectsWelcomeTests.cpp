/*
 * Tests the card that offers the sample projects to a new user, first on its own and then inside
 * the main window with the engine stopped. Catalogue points the user defaults at a small catalogue
 * file and clears the browsed flag, so a card built after it starts in its first-visit look. That
 * flag is the state the tests, the card and the samples sheet share: once it is set, the card
 * turns quiet. A Catalogue must therefore exist before the card it serves and be destroyed after
 * it.
 */
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>

#include "../MainWindow/MainWindowTestSupport.hpp"
#include "../StudioTestSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SampleChapter.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioView/SampleProjectsWelcome.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;

// Expected for the three titles of Catalogue. The last one is stored with a dash and "Chapter 1"
// after it, yet appears here as plain "Ember Road".
const char* const sentence =
    "Choose The Glass Orchard, Harbor Lights, or Ember Road. Browse now, then start the engine to import a chapter.";

// Three samples in a catalogue of the test's own.
struct Catalogue {
  // The folder member is built before this body runs, so its path can be used here. The file has
  // to be written and the key set before reload, or the samples would be read without them.
  Catalogue() {
    const auto file = folder.path() / "catalogue.json";
    nlohmann::json samples = nlohmann::json::array();
    for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
             {"glass-orchard.zip", "The Glass Orchard"},
             {"harbor-lights.zip", "Harbor Lights"},
             {"ember-road.zip", "Ember Road \u2014 Chapter 1"}}) {
      samples.push_back({{"id", id}, {"title", title}, {"detail", "An editable sample chapter"},
                         {"url", "https://127.0.0.1/" + id}});
    }
    test::writeFile(file, nlohmann::json({{"page", ""}, {"samples", samples}}).dump());
    platform::UserDefaults::standard().set(SampleChapter::catalogueKey, file.string());
    platform::UserDefaults::standard().remove(SampleProjectsWelcome::browsedKey);
    SampleChapter::reload();
  }
  // The keys are removed before reload, so the samples no longer come from this test's file. The
  // folder itself goes after this body, as members are destroyed last.
  ~Catalogue() {
    platform::UserDefaults::standard().remove(SampleChapter::catalogueKey);
    platform::UserDefaults::standard().remove(SampleProjectsWelcome::browsedKey);
    platform::UserDefaults::standard().remove("desktop.samples.onboardingOffered");
    SampleChapter::reload();
  }
  test::TempDir folder;
};

TEST(SampleProjectsWelcome, TheCardQuietensTheMomentTheSamplesAreBrowsed) {
  Catalogue catalogue;
  int opened = 0;
  SampleProjectsWelcome card([&] { ++opened; });
  card.show();
  processPendingEvents();
  auto* label = card.findChild<QWidget*>("samplesFirstVisit");
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(card.findChild<QLabel*>("samplesFirstVisitText")->text(), "NEW TO VELLUMBRIGHT? START HERE");
  // The first-visit look is fill 0.09 and border 0.6 at width 2. The quiet look checked further
  // down is 0.03 and 0.15 at width 1.
  EXPECT_DOUBLE_EQ(card.fillOpacity(), 0.09);
  EXPECT_DOUBLE_EQ(card.borderOpacity(), 0.6);
  EXPECT_EQ(card.borderWidth(), 2);
  EXPECT_EQ(card.findChild<QLabel*>("samplesHeading")->text(), "Explore a sample project");
  EXPECT_EQ(card.findChild<QLabel*>("samplesSentence")->text(), sentence);
  auto* button = card.findChild<QPushButton*>(SampleProjectsWelcome::buttonID);
  EXPECT_EQ(button->text(), "Sample Projects\u2026");
  EXPECT_EQ(button->toolTip(), "Browse sample chapters before starting the engine");

  // Written elsewhere in the app: the card follows without a relaunch or a turn of the loop.
  platform::UserDefaults::standard().set(SampleProjectsWelcome::browsedKey, true);
  EXPECT_FALSE(label->isVisible());
  EXPECT_DOUBLE_EQ(card.fillOpacity(), 0.03);
  EXPECT_DOUBLE_EQ(card.borderOpacity(), 0.15);
  EXPECT_EQ(card.borderWidth(), 1);
  // Quiet does not mean disabled: the button still works and one click runs the callback once,
  // taking opened from 0 to 1.
  EXPECT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(opened, 1);

  // A new card on a later launch starts quiet.
  SampleProjectsWelcome later([] {});
  later.show();
  EXPECT_FALSE(later.findChild<QWidget*>("samplesFirstVisit")->isVisible());
}

TEST(SampleProjectsWelcome, TheSentenceNamesTheSamplesInTheirOrder) {
  const auto sample = [](const char* title) { return SampleChapter{"a.zip", title, "", "https://x/a.zip"}; };
  struct Case {
    std::vector<SampleChapter> samples;
    const char* expected;
  };
  const std::vector<Case> cases{
      {{sample("The Glass Orchard"), sample("Harbor Lights"), sample("Ember Road \u2014 Chapter 1")}, sentence},
      {{sample("A \u2013 B"), sample("C - D"), sample("E - F")},
       "Choose A \u2013 B, C - D, or E. Browse now, then start the engine to import a chapter."},
      {{}, "Choose a sample project. Browse now, then start the engine to import a chapter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(SampleProjectsWelcome::sentence(c.samples), c.expected);
  }
}

class SampleProjectsWelcomeWindowTest : public test::MainWindowFixture {
 protected:
  // The catalogue comes before the base SetUp and goes after the base TearDown, so whatever the
  // base fixture builds finds the test's samples and a cleared browsed flag for its whole life.
  void SetUp() override {
    catalogue = std::make_unique<Catalogue>();
    MainWindowFixture::SetUp();
  }
  void TearDown() override {
    MainWindowFixture::TearDown();
    catalogue.reset();
  }
  std::unique_ptr<Catalogue> catalogue;
};

TEST_F(SampleProjectsWelcomeWindowTest, TheWelcomeOpensTheSamplesWithTheEngineStopped) {
  std::vector<std::string> events;
  platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
  // Events of other views are dropped here, so the exact comparison at the end is about the
  // welcome card alone.
  VellumbrightAnalytics::sink = [&](const std::string& event, const VellumbrightAnalytics::Parameters& parameters) {
    if (std::get<std::string>(parameters.at("view_name")) == "sample_projects_welcome") events.push_back(event);
  };
  auto* card = view->findChild<SampleProjectsWelcome*>("sampleProjectsWelcome");
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] { return card->isVisible(); }));
  EXPECT_FALSE(studio->isRunning());
  EXPECT_TRUE(card->findChild<QWidget*>("samplesFirstVisit")->isVisible());

  QTest::mouseClick(card->findChild<QPushButton*>(SampleProjectsWelcome::buttonID), Qt::LeftButton);
  EXPECT_TRUE(studio->presentingSamples());
  ASSERT_TRUE(eventually([&] { return view->sheets().sheet(SheetBinding::presentingSamples) != nullptr; }));
  // The samples sheet marks them browsed as it opens, and the card follows at once.
  ASSERT_TRUE(eventually([&] { return !card->findChild<QWidget*>("samplesFirstVisit")->isVisible(); }));
  EXPECT_EQ(card->borderWidth(), 1);
  // Comparing the whole vector also proves that one click records one event, not two.
  EXPECT_EQ(events, (std::vector<std::string>{"open_import_chapter_dialog"}));
  // The sink captures the local events vector by reference, so it must be cleared before the test
  // returns.
  VellumbrightAnalytics::sink = nullptr;
  platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
}

}  // namespace
}  // namespace vb

// The render badge of a take card: its label and detail for each render state, the 30-second
// refresh on the studio's clock, and how its button removes a queued take at once but asks
// before a running render is cancelled.
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"

#include <gtest/gtest.h>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "../StudioTestSupport.hpp"
#include "Platform/DateText.hpp"
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"

namespace vb {
namespace {

using Phase = NativeTakeRenderState::Phase;

// Noon (UTC) on 6 January 2026, far from midnight in the zones the tests run in.
constexpr double noon = 1767700800;  // 2026-01-06 12:00 UTC

// Builds the state that a case starts from. One job id is there by default, because the cancel
// button also depends on having a job; a case about its absence passes an empty list. The estimate
// and the halted flag are left at their defaults and set by the tests that need them.
NativeTakeRenderState stateOf(Phase phase, std::optional<std::int64_t> position = std::nullopt,
                              std::vector<std::string> jobs = {"job-1"}) {
  NativeTakeRenderState state;
  state.phase = phase;
  state.position = position;
  state.jobIDs = std::move(jobs);
  return state;
}

// Badges here live on one shown owner widget and share one manual timer source, so a test decides
// when a refresh is due. Clicks are observed in two ways: `cancels` counts calls of the action,
// and `events` holds what analytics received.
class TakeRenderBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    // The sink is static and captures this fixture, so TearDown has to clear it before the fixture
    // goes. An event is kept as its name and control id joined by a space; one without a string
    // `control_id` throws here instead of being recorded.
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back(event + " " + std::get<std::string>(p.at("control_id")));
    };
    // In Qt a child reports isVisible() only while its ancestors are shown too, so the button
    // checks depend on this window being shown.
    owner.resize(400, 200);
    owner.show();
  }
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }

  // The badge belongs to `owner`, which deletes it, so a test may make several and drop the
  // pointers. The clock given to it returns noon even after the timers advance; a later entry date
  // can therefore not come from reading this clock again.
  TakeRenderBadge* badge(NativeTakeRenderState state, std::function<void()> cancel = nullptr) {
    auto* made = new TakeRenderBadge(std::move(state), std::move(cancel), timers, [] { return noon; }, &owner);
    made->show();
    return made;
  }
  std::function<void()> counting() {
    return [this] { ++cancels; };
  }
  // Pending events run first, so that the result reflects what the last click or key set off,
  // whether an alert opened or went away. Null means that no alert is up.
  static QMessageBox* alertOf(TakeRenderBadge* badge) {
    test::processPendingEvents();
    return badge->alert();
  }

  // Declared before `owner`, and so destroyed after it: badges still alive at the end go while
  // their timers exist.
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  QWidget owner;
  std::vector<std::string> events;
  int cancels = 0;
};

TEST_F(TakeRenderBadgeTest, TheLabelNamesThePhaseAndThePlaceInTheQueue) {
  struct Case {
    NativeTakeRenderState state;
    const char* label;
  };
  // The place in the queue appears when a position is given: 3 gives "#3", and a queued take
  // without one reads just "In queue".
  const std::vector<Case> cases = {
      {stateOf(Phase::queued, 3), "In queue \u00b7 #3"},
      {stateOf(Phase::queued), "In queue"},
      {stateOf(Phase::rendering), "Rendering"},
      {stateOf(Phase::finishing), "Finishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto* shown = badge(c.state);
    EXPECT_EQ(shown->labelText()->text().toStdString(), c.label);
    EXPECT_EQ(shown->toolTip().toStdString(),
              "Estimated from this computer\u2019s recent render times and queue speed; updates as renders finish.");
  }
}

TEST_F(TakeRenderBadgeTest, TheDetailCountsDownToTheEstimateOrSaysRenderingIsHalted) {
  struct Case {
    const char* name;
    std::optional<double> completion;
    std::string left;  // the end of the detail
  };
  // Minutes are rounded up: 61 s is 1.02 min and reads 2 min, as 120 s does. From 60 s down, past
  // times included, the text is "under a minute". From 3600 s on it is split into hours and
  // minutes, and a zero minute part is still written.
  const std::vector<Case> cases = {
      {"61 s ahead", noon + 61, "(in 2 min)"},
      {"120 s ahead", noon + 120, "(in 2 min)"},
      {"60 s ahead", noon + 60, "(in under a minute)"},
      {"already past", noon - 300, "(in under a minute)"},
      {"exactly an hour", noon + 3600, "(in 1 h 0 min)"},
      {"90 min ahead", noon + 5400, "(in 1 h 30 min)"},
      {"no estimate", std::nullopt, "\u00b7 estimate after the first render finishes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = stateOf(Phase::rendering);
    state.estimatedCompletion = c.completion;
    const std::string detail = badge(state)->detailText()->text().toStdString();
    EXPECT_TRUE(detail.ends_with(c.left)) << detail;
    if (c.completion) {
      // The clock time depends on the locale and zone, so it is formatted by the same helper;
      // rfind with position 0 tests that the detail starts with it.
      EXPECT_EQ(detail.rfind("\u00b7 ready about " + platform::DateText::shortTime(*c.completion), 0), 0u) << detail;
    }
  }
  // Tomorrow's completion names the day as well.
  const double tomorrow = noon + 86400 + 600;
  // 86400 + 600 s is 24 h and 10 min. The function takes both times as arguments, so no badge is
  // needed.
  EXPECT_EQ(TakeRenderBadge::estimate(tomorrow, noon),
            "\u00b7 ready about " + platform::DateText::abbreviatedDateAndShortTime(tomorrow) + " (in 24 h 10 min)");

  auto halted = stateOf(Phase::queued, 2);
  // The estimate is set on purpose: being halted must win over it, and no time may appear.
  halted.estimatedCompletion = noon + 600;
  halted.halted = true;
  EXPECT_EQ(badge(halted)->detailText()->text().toStdString(), "\u00b7 rendering halted");
}

TEST_F(TakeRenderBadgeTest, TheDetailMovesOnEveryThirtySecondsBetweenStateUpdates) {
  auto state = stateOf(Phase::rendering);
  // 150 s is 2.5 min and rounds up to 3.
  state.estimatedCompletion = noon + 150;
  auto* shown = badge(state);
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 3 min)"));
  test::processPendingEvents();
  // One second short of the refresh, so the entry date and the text must not have moved.
  timers->advance(29);
  test::processPendingEvents();
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 3 min)"));
  timers->advance(1);
  test::processPendingEvents();
  // The badge now counts from its entry date, noon + 30. The estimate is then 120 s off, exactly 2
  // min.
  EXPECT_EQ(shown->entryDate(), noon + 30);
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 2 min)")) << shown->detailText()->text().toStdString();
  // A new state keeps the pace: the next entry is still 30 s on.
  state.estimatedCompletion = noon + 200;
  shown->setState(state, nullptr);
  // Measured from the entry date, 200 - 30 = 170 s gives 3 min; measured from noon it would read
  // 4.
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 3 min)"));
  timers->advance(30);
  test::processPendingEvents();
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 3 min)")) << "140 s left";
  // Third refresh: the entry date is noon + 90, and 200 - 90 = 110 s gives 2 min.
  timers->advance(30);
  test::processPendingEvents();
  EXPECT_TRUE(shown->detailText()->text().endsWith("(in 2 min)"));
  // The badge is deleted with its next refresh still due; moving the clock past that moment must
  // not reach the dead widget.
  delete shown;
  timers->advance(30);
  test::processPendingEvents();
}

TEST_F(TakeRenderBadgeTest, TheButtonNeedsAnActionAndAJob) {
  struct Case {
    const char* name;
    bool action;
    std::vector<std::string> jobs;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"an action and a job", true, {"job-1"}, true},
      {"no action", false, {"job-1"}, false},
      {"no job ids", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* shown = badge(stateOf(Phase::rendering, std::nullopt, c.jobs), c.action ? counting() : nullptr);
    EXPECT_EQ(shown->cancelButton()->isVisible(), c.shown);
    // A missing button leaves the label and the detail in place.
    EXPECT_FALSE(shown->labelText()->text().isEmpty());
    EXPECT_FALSE(shown->detailText()->text().isEmpty());
  }
  auto* queued = badge(stateOf(Phase::queued, 1), counting());
  EXPECT_EQ(queued->cancelButton()->toolTip(), "Remove this take from the render queue");
  EXPECT_EQ(queued->cancelButton()->accessibleName(), "Remove from the render queue");
  // Finishing counts as a running render here, so it gets the wording for cancelling, not the one
  // for leaving the queue.
  auto* rendering = badge(stateOf(Phase::finishing), counting());
  EXPECT_EQ(rendering->cancelButton()->toolTip(), "Cancel this take\u2019s render");
  EXPECT_EQ(rendering->cancelButton()->accessibleName(), "Cancel render");
}

TEST_F(TakeRenderBadgeTest, AQueuedTakeIsRemovedAtOnceAndARunningRenderAsksFirst) {
  auto* queued = badge(stateOf(Phase::queued, 4), counting());
  QTest::mouseClick(queued->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(alertOf(queued), nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"cancel_render c_4ff0bd10a0e67c07"});

  // Both phases after the queue must ask. The records are emptied for each, since the queued take
  // above and the pass before have filled them.
  for (Phase phase : {Phase::rendering, Phase::finishing}) {
    events.clear();
    cancels = 0;
    auto* running = badge(stateOf(phase), counting());
    QTest::mouseClick(running->cancelButton(), Qt::LeftButton);
    QMessageBox* alert = alertOf(running);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), "Cancel this take\u2019s render?");
    EXPECT_EQ(alert->informativeText(),
              "It is already on a render server. Cancellation is sent there; the server may still finish or bill it, "
              "and its video is not attached.");
    EXPECT_EQ(cancels, 0) << "nothing before the answer";
    // Escape keeps it rendering.
    QTest::keyClick(alert, Qt::Key_Escape);
    test::processPendingEvents();
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(alertOf(running), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"cancel_render c_4ff0bd10a0e67c07", "dismiss c_9d2cea4b52da4f45"}));

    // The first alert has gone, so another click must open a new one, and `alert` has to be
    // fetched again.
    QTest::mouseClick(running->cancelButton(), Qt::LeftButton);
    alert = alertOf(running);
    ASSERT_TRUE(alert);
    auto* cancel = alert->findChild<QPushButton*>("c_e5fd3ffdcf12242a");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->text(), "Cancel Render");
    EXPECT_EQ(alert->buttonRole(cancel), QMessageBox::DestructiveRole);
    QTest::mouseClick(cancel, Qt::LeftButton);
    test::processPendingEvents();
    EXPECT_EQ(cancels, 1);
    // Just the last event is compared, because the click that opened the alert recorded one as
    // well.
    EXPECT_EQ(events.back(), "cancel_render c_e5fd3ffdcf12242a");
    EXPECT_EQ(alertOf(running), nullptr);
  }
}

}  // namespace
}  // namespace vb

/*
 * These tests check how an estimate is put into words and how long its notice stays up. The full
 * view and the small notice are built from the same estimate but treat local lines differently, so
 * the cases compare both. Labels are found by object name, which makes those names part of what
 * the views must keep. The last test drives CostModel's notice panel with a manual clock, where
 * showing a new notice must close the old one and drop its timer.
 */
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "CostTestSupport.hpp"
#include "Platform/Text.hpp"
#include "Vellumbright/Costs/CostEstimateView.hpp"
#include "Vellumbright/Costs/CostModel.hpp"

namespace vb {
namespace {

NativeCostLine line(NativeDataLocation where, double low, double high,
                    NativeCostStep step = NativeCostStep::writing) {
  return {step, where, "OpenAI", "detail", low, high};
}

NativeCostEstimate estimate(std::vector<NativeCostLine> lines, std::optional<double> filmSeconds = std::nullopt) {
  return NativeCostEstimate("Render 2 takes", std::move(lines), filmSeconds, std::nullopt, std::nullopt);
}

// A missing label gives "(none)" and not an empty string, so a case can demand that the label does
// not exist at all.
QString text(QWidget& view, const char* name) {
  auto* label = view.findChild<QLabel*>(name);
  return label ? label->text() : QString("(none)");
}

TEST(CostEstimateView, TotalsCellsAndPerMinute) {
  struct Case {
    std::string name;
    NativeCostEstimate estimate;
    QString total, notice;
    std::vector<QString> cells;
    QString perMinute;
  };
  // A local line shows "$0" in its own cell, yet its amounts count in the view's total: cloud 0.50
  // to 2.00 plus local 0.50 to 1.00 gives $1.00 to $3.00. The notice says "$0" when all lines are
  // local. A range whose ends round to the same cents, 1 and 1.004, shrinks to one amount. 120
  // film seconds are 2 minutes, so 1 to 3 becomes 0.50 to 1.50 per minute; 0 seconds gives no such
  // label, as there is nothing to divide by.
  const std::vector<Case> cases = {
      {"no lines", estimate({}), "$0.00", "$0", {}, "(none)"},
      {"only local lines", estimate({line(NativeDataLocation::local, 1, 2)}), "$1.00\u2013$2.00", "$0", {"$0"}, "(none)"},
      {"cloud and local", estimate({line(NativeDataLocation::cloud, 0.5, 2), line(NativeDataLocation::local, 0.5, 1)}),
       "$1.00\u2013$3.00", "$1.00\u2013$3.00", {"$0.50\u2013$2.00", "$0"}, "(none)"},
      {"a close range", estimate({line(NativeDataLocation::cloud, 1, 1.004)}), "$1.00", "$1.00", {"$1.00"}, "(none)"},
      {"120 film seconds", estimate({line(NativeDataLocation::cloud, 1, 3)}, 120.0), "$1.00\u2013$3.00",
       "$1.00\u2013$3.00", {"$1.00\u2013$3.00"}, "$0.50\u2013$1.50 per finished minute"},
      {"no film", estimate({line(NativeDataLocation::cloud, 1, 3)}, 0.0), "$1.00\u2013$3.00", "$1.00\u2013$3.00",
       {"$1.00\u2013$3.00"}, "(none)"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    CostEstimateView view(item.estimate);
    EXPECT_EQ(text(view, "costTotal"), item.total);
    EXPECT_EQ(text(view, "costEstimated"), "estimated");
    EXPECT_EQ(text(view, "costPerMinute"), item.perMinute);
    std::vector<QString> cells;
    for (auto* cell : view.findChildren<QLabel*>("costLineCost")) cells.push_back(cell->text());
    // Comparing whole vectors checks the order too: the cells must follow the order of the
    // estimate's lines.
    EXPECT_EQ(cells, item.cells);
    EXPECT_EQ(view.findChildren<LocationBadge*>().size(), item.estimate.lines.size());
    CostNoticeView notice(item.estimate, 1.0, [] {});
    EXPECT_EQ(text(notice, "noticeTotal"), item.notice);
    EXPECT_EQ(static_cast<std::size_t>(notice.findChildren<QLabel*>("noticeLine").size()), item.estimate.lines.size());
  }
}

TEST(CostEstimateView, CreditQuoteTurnsOrangeWhenTheBalanceIsShort) {
  struct Case {
    std::optional<std::int64_t> available;
    std::string tail;
    bool orange;
  };
  // The quote can take up to 1200 credits. A balance of 500 is short and turns orange, exactly
  // 1200 is enough, and an unknown balance adds no text and gives no warning.
  for (const auto& [available, tail, orange] : std::vector<Case>{{std::nullopt, "", false},
                                                                {500, " \u00b7 500 available", true},
                                                                {1200, " \u00b7 " + platform::Text::groupedInteger(1200) + " available", false},
                                                                {5000, " \u00b7 " + platform::Text::groupedInteger(5000) + " available", false}}) {
    SCOPED_TRACE(tail);
    NativeCostEstimate run = estimate({line(NativeDataLocation::cloud, 1, 2, NativeCostStep::video)});
    run.credits = NativeCreditQuote{"fal", 1200, 900, available, "Quoted by fal."};
    CostEstimateView view(run);
    // The expected text is built with the same grouping function as the view's, so it holds
    // whatever separator the machine's locale uses. The en_US check after the loop pins the
    // grouping itself.
    EXPECT_EQ(text(view, "costCredits").toStdString(),
              "Up to " + platform::Text::groupedInteger(1200) + " fal credits \u00b7 expected 900" + tail);
    EXPECT_EQ(view.findChild<QLabel*>("costCredits")->styleSheet().contains("#e07a10"), orange);
    EXPECT_EQ(text(view, "costCreditsDetail"), "Quoted by fal.");
  }
  EXPECT_EQ(platform::Text::groupedInteger(1200, "en_US"), "1,200");
  // Without a quote the label is absent, not merely empty.
  CostEstimateView none(estimate({}));
  EXPECT_FALSE(none.findChild<QLabel*>("costCredits"));
}

TEST(CostEstimateView, DisclaimerAndPriceLink) {
  CostEstimateView view(estimate({}));
  EXPECT_EQ(text(view, "costDisclaimer").toStdString(), NativePrices::disclaimer() + " The range allows for retries.");
  EXPECT_TRUE(view.findChild<QLabel*>("c_64145a5224a88d67"));
}

TEST(CostNoticeView, SentenceNamesTheThreshold) {
  EXPECT_EQ(CostNoticeView::sentence(1),
            "Started without asking because it is under your $1.00 confirmation threshold (Settings \u2192 Data & "
            "Costs). Estimates only; check each provider\u2019s pricing and billing dashboard for actual charges.");
  // Whole amounts of this size lose their cents: 150 reads "$150", while 1 above reads "$1.00".
  CostNoticeView notice(estimate({}), 150, [] {});
  EXPECT_TRUE(text(notice, "noticeSentence").contains("your $150 confirmation"));
  EXPECT_EQ(notice.width(), 380);
}

TEST(CostNoticeView, OkAndEscapeClose) {
  test::RecordedEvents recorded;
  int closed = 0;
  // The callback just counts, so the notice survives its first closing and the same object can
  // take the Escape and Return keys.
  CostNoticeView notice(estimate({line(NativeDataLocation::cloud, 1, 2)}), 1, [&] { ++closed; });
  QTest::mouseClick(notice.findChild<QPushButton*>("c_77f90fb3c1d3a8cd"), Qt::LeftButton);
  EXPECT_EQ(closed, 1);
  QTest::keyClick(&notice, Qt::Key_Escape);
  EXPECT_EQ(closed, 2);
  // Return must not close the notice, so the count stays at 2.
  QTest::keyClick(&notice, Qt::Key_Return);
  EXPECT_EQ(closed, 2);
  // Escape records the same event as the button, and Return records none.
  EXPECT_EQ(recorded.events,
            (std::vector<std::string>{"ok c_77f90fb3c1d3a8cd", "ok c_77f90fb3c1d3a8cd"}));
}

TEST(CostNoticeView, ASecondNoticeReplacesTheFirstForItsOwnTime) {
  // Time moves only through advance(), so the 12 second limits are tested without waiting and at
  // exact moments.
  auto clock = std::make_shared<ManualSessionTimers>();
  CostModel costs;
  costs.setTimers(clock);
  const auto run = estimate({line(NativeDataLocation::cloud, 0.1, 0.2)});
  // A QPointer turns null when its widget is destroyed, which is how the test sees a panel go
  // without touching a dead object.
  QPointer<QWidget> first = costs.showEstimateNotice(run, 12, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->windowTitle(), "Cost Estimate");
  EXPECT_TRUE(first->isVisible());
  clock->advance(6);
  QPointer<QWidget> second = costs.showEstimateNotice(run, 12, std::nullopt);
  // The old panel is gone only after pending events have run, so the check for null has to follow
  // this call.
  test::processPendingEvents();
  EXPECT_FALSE(first);
  // The clock now stands at 12, when the first notice was due to end. The second began at 6 and is
  // due at 18, so a timer left over from the first would wrongly close it here.
  clock->advance(6);
  test::processPendingEvents();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isVisible());
  clock->advance(6);
  test::processPendingEvents();
  EXPECT_FALSE(second);
  // The model must forget the panel as well, or its pointer would outlive the widget.
  EXPECT_FALSE(costs.estimatePanel);

  // Its own "OK" closes it at once and stops its timer.
  QPointer<QWidget> third = costs.showEstimateNotice(run, 12, std::nullopt);
  QTest::mouseClick(third->findChild<QPushButton*>("c_77f90fb3c1d3a8cd"), Qt::LeftButton);
  test::processPendingEvents();
  EXPECT_FALSE(third);
  // No sleeper left means that closing by hand canceled the timer, which could otherwise fire
  // later on a panel that is gone.
  EXPECT_EQ(clock->sleepers(), 0);
}

}  // namespace
}  // namespace vb

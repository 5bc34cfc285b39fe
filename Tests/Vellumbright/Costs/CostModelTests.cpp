#include <gtest/gtest.h>

#include <clocale>

#include <nlohmann/json.hpp>

#include "Vellumbright/Costs/CostModel.hpp"

namespace vb {
namespace {

struct MoneyCase {
  double usd;
  const char* text;
};

TEST(Money, FormatsTheDesignsCases) {
  for (const auto& [usd, text] : std::vector<MoneyCase>{{0, "$0.00"},
                                                        {0.004, "<$0.01"},
                                                        {0.01, "$0.01"},
                                                        {99.99, "$99.99"},
                                                        {100, "$100"},
                                                        {1234.4, "$1234"},
                                                        {-2, "$-2.00"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(money(usd), text);
  }
}

TEST(Money, IgnoresTheLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  EXPECT_EQ(money(12.5), "$12.50");
  EXPECT_EQ(moneyRange(0.5, 2), "$0.50\u2013$2.00");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(MoneyRange, FormatsTheDesignsCases) {
  EXPECT_EQ(moneyRange(1.00, 1.004), "$1.00");
  EXPECT_EQ(moneyRange(0.001, 0.004), "<$0.01");
  EXPECT_EQ(moneyRange(0.5, 2), "$0.50\u2013$2.00");
  EXPECT_EQ(moneyRange(0.004, 0.02), "<$0.01\u2013$0.02");
}

TEST(CostModel, EntriesAddTheirActualCostElseTheirEstimate) {
  CostModel costs;
  costs.record({{"actualUSD", 0.30}, {"estimatedUSD", 0.50}});
  costs.record({{"estimatedUSD", 0.25}});
  EXPECT_DOUBLE_EQ(costs.sessionTotalUSD(), 0.55);
  EXPECT_EQ(costs.sessionCalls(), 2);
  EXPECT_EQ(sessionCostTitle(costs), "Session $0.55");
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (2 billable calls). Open Costs for chapters, books and exports.");
  costs.record({{"estimatedUSD", 0}});
  costs.detach();
  EXPECT_EQ(costs.sessionCalls(), 3);  // the ledger lasts across libraries
}

TEST(CostModel, HelpTextSaysCallForExactlyOne) {
  CostModel costs;
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (0 billable calls). Open Costs for chapters, books and exports.");
  costs.record({{"estimatedUSD", 1.0}});
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (1 billable call). Open Costs for chapters, books and exports.");
}

}  // namespace
}  // namespace vb

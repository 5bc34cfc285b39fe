/*
 * Checks how costs are added up and worded, then how an entry gets from a provider's reply to the
 * session total and the stored ledger. The plain tests use a CostModel on its own, without an
 * engine. The wiring tests use a running studio: a worker thread observes a reply, the main thread
 * counts the entry, and the engine stores it. Totals therefore change only after the event loop
 * has run, and the tests wait for that before they read them.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <thread>

#include <nlohmann/json.hpp>

#include "CostTestSupport.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/Costs/CostModel.hpp"

namespace vb {
namespace {

using test::eventually;
using test::promptPanel;

struct MoneyCase {
  double usd;
  const char* text;
};

TEST(Money, FormatsTheDesignsCases) {
  // Amounts above zero that are under a cent show as "<$0.01", so they don't look free. Cents are
  // dropped from $100 up, as in 1234.4 giving "$1234". A minus sign goes after the dollar sign.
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
  // Copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = old ? old : "C";
  // This locale writes decimals with a comma, so output that followed it would read "$12,50".
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  EXPECT_EQ(money(12.5), "$12.50");
  EXPECT_EQ(moneyRange(0.5, 2), "$0.50\u2013$2.00");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(MoneyRange, FormatsTheDesignsCases) {
  // Ends that print the same become one amount: 1.004 also rounds to "$1.00".
  EXPECT_EQ(moneyRange(1.00, 1.004), "$1.00");
  EXPECT_EQ(moneyRange(0.001, 0.004), "<$0.01");
  EXPECT_EQ(moneyRange(0.5, 2), "$0.50\u2013$2.00");
  EXPECT_EQ(moneyRange(0.004, 0.02), "<$0.01\u2013$0.02");
}

NativeBillingEntry entry(double estimated, std::optional<double> actual = std::nullopt) {
  NativeBillingEntry made(platform::Uuid::makeLower(), 1000, "s", NativeCostStep::writing, NativeDataLocation::cloud,
                          "OpenAI", "gpt-6.1-sol", 1, "call", estimated, estimated);
  made.actualUSD = actual;
  return made;
}

TEST(CostModel, EntriesAddTheirActualCostElseTheirEstimate) {
  CostModel costs;
  costs.record(entry(0.50, 0.30));
  costs.record(entry(0.25));
  // 0.30 + 0.25: the first entry's estimate of 0.50 gives way to its actual cost.
  EXPECT_DOUBLE_EQ(costs.sessionTotalUSD(), 0.55);
  EXPECT_EQ(costs.sessionCalls(), 2);
  EXPECT_EQ(sessionCostTitle(costs), "Session $0.55");
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (2 billable calls). Open Costs for chapters, books and exports.");
  // A call that cost nothing still counts as a call.
  costs.record(entry(0));
  costs.detach();
  EXPECT_EQ(costs.sessionCalls(), 3);  // the ledger lasts across libraries
}

TEST(CostModel, HelpTextSaysCallForExactlyOne) {
  CostModel costs;
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (0 billable calls). Open Costs for chapters, books and exports.");
  costs.record(entry(1.0));
  EXPECT_EQ(sessionCostHelp(costs), "Spending in this session (1 billable call). Open Costs for chapters, books and exports.");
}

class CostModelWiringTest : public test::CostStudioTest {
 protected:
  // An OpenAI reply with usage, observed on a worker thread as the provider sender does.
  void observeOnWorker(int n) {
    const auto request = cloudRequest();
    const std::string reply = nlohmann::json{{"id", "usage-" + platform::Uuid::makeLower() + std::to_string(n)},
                                             {"model", "gpt-6.1-sol"},
                                             {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}
                                  .dump();
    // The context is set inside the worker so that the entry carries its book and run. The join
    // means the observation is over when this returns, while the count still waits for the main
    // thread's event loop.
    std::thread worker([&] {
      TaskContext::Scope scope(context());
      NativeMeter::observe(request, reply);
    });
    worker.join();
  }
  std::vector<NativeBillingEntry> stored() { return billingEntries(*engine, NativeBillingFilter{}); }
};

TEST_F(CostModelWiringTest, EntriesFromWorkersAreCountedOnTheMainThreadAndStored) {
  ASSERT_EQ(studio->costs.engine(), engine);
  observeOnWorker(1);
  EXPECT_EQ(studio->costs.sessionCalls(), 0);  // counted on the main thread, not on the worker
  ASSERT_TRUE(eventually([&] { return studio->costs.sessionCalls() == 1; }));
  // 1000 prompt and 200 completion tokens come to $0.004 for this model.
  EXPECT_NEAR(studio->costs.sessionTotalUSD(), 0.004, 1e-12);
  ASSERT_TRUE(eventually([&] { return stored().size() == 1; }));
  EXPECT_EQ(stored()[0].bookID, book);
  EXPECT_EQ(stored()[0].runID, "r1");

  studio->costs.record(entry(0.50, 0.30));
  EXPECT_NEAR(studio->costs.sessionTotalUSD(), 0.304, 1e-12);
  ASSERT_TRUE(eventually([&] { return stored().size() == 2; }));

  // Without an engine an entry counts and is not stored.
  CostModel detached;
  detached.record(entry(0.50, 0.30));
  EXPECT_EQ(detached.sessionCalls(), 1);
  // Gives a wrongly queued store the chance to run before the ledger is counted.
  test::processPendingEvents();
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(CostModelWiringTest, AfterStopNothingIsGatedOrCounted) {
  // Stopping takes the engine away from the cost model. The request below then goes out without a
  // question, although nothing has approved it.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_FALSE(studio->costs.engine());
  EXPECT_FALSE(sendAndWait(cloudRequest(), context()));
  EXPECT_EQ(cloudRequests, 1);
  EXPECT_FALSE(promptPanel());
  observeOnWorker(2);
  test::processPendingEvents();
  EXPECT_EQ(studio->costs.sessionCalls(), 0);
}

}  // namespace
}  // namespace vb

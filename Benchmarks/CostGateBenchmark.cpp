// The cost gate's hot paths:
// - the gate's answer for an approved cloud call on the ledger benchmark's library (100,000
//   entries, 1,000 in the book), which must come within 1.3 times of the budget check it makes
//   (the book's costing record, its spending, the state) run directly in the same process;
// - the anchor lookup a paid step makes before it asks: 200 keys among 2,000 registered cards,
//   none of which qualifies, so every key is tried; under 1 ms.
#include <stdlib.h>

#include <optional>

#include <QApplication>
#include <QThreadPool>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "BillingLibrary.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/Costs/CostModel.hpp"

namespace {

using namespace vb::bench;

const std::string checkedChapter = fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", 7, 3);
const std::string checkedRun = fmt::format("{:08x}-run0-4000-8000-{:012x}", 7, 3);

Library& library() {
  static Library shared(100, 0);
  return shared;
}

QCoro::Task<> authorizeOnce(vb::CostModel& costs, vb::NativeCallGate gate, bool& done, bool& failed) {
  try {
    auto authorizing = costs.authorize(std::move(gate));
    co_await authorizing;
  } catch (...) {
    failed = true;
  }
  done = true;
}

void BM_Authorize_ApprovedCloudCall(benchmark::State& state) {
  Library& shared = library();
  QThreadPool pool;
  vb::CostModel costs;
  costs.setEngineCalls(&pool);
  costs.attach(shared.engine);
  costs.sessionApprovals.insert(checkedBook + "|writing|OpenAI");
  vb::NativeCallGate gate;
  gate.step = vb::NativeCostStep::writing;
  gate.location = vb::NativeDataLocation::cloud;
  gate.provider = "OpenAI";
  gate.model = "gpt-6.1-sol";
  gate.billable = true;
  gate.context.bookID = checkedBook;
  gate.context.chapterID = checkedChapter;
  gate.context.runID = checkedRun;
  for (auto _ : state) {
    bool done = false;
    bool failed = false;
    authorizeOnce(costs, gate, done, failed);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (failed) state.SkipWithError("the approved call was refused");
  }
  costs.detach();
}

// What the gate's own reads cost, called directly.
void BM_BudgetCheck_Direct(benchmark::State& state) {
  Library& shared = library();
  for (auto _ : state) {
    const vb::NativeBookCosting costing = vb::bookCosting(*shared.engine, checkedBook);
    const vb::NativeSpending spent = vb::spending(*shared.engine, checkedBook, checkedChapter, checkedRun);
    const vb::NativeBudgetState result =
        vb::NativeBudgetCheck::state(costing.budget, spent.book, checkedChapter, spent.chapter, spent.run);
    benchmark::DoNotOptimize(result);
  }
}

void BM_CostAnchorsRect_200KeysAmong2000Cards(benchmark::State& state) {
  QWidget window;
  window.setGeometry(0, 0, 800, 600);
  std::vector<std::string> keys;
  for (int n = 0; n < 2000; ++n) {
    auto* card = new QWidget(&window);
    // The asked cards lie below the window's bottom edge, so none of them qualifies.
    card->setGeometry(10 + n % 20, n < 200 ? 700 : 10 + n % 500, 120, 80);
    vb::registerCostAnchor(card, "take:" + std::to_string(n));
    if (n < 200) keys.push_back("take:" + std::to_string(n));
  }
  window.show();
  for (auto _ : state) {
    const auto found = vb::CostAnchors::rect(keys);
    benchmark::DoNotOptimize(found);
    if (found) state.SkipWithError("a card outside its window was taken");
  }
  vb::CostAnchors::clear();
}

BENCHMARK(BM_Authorize_ApprovedCloudCall)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_BudgetCheck_Direct)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_CostAnchorsRect_200KeysAmong2000Cards)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

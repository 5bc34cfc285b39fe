// The billing ledger's hot paths on a real library file of 100,000 ledger entries (100 books of
// 1,000, each book over 20 chapters and 100 runs) and 20,000 render jobs:
// - the budget check before a paid call (the book's costing record, its spending, the state),
//   which must stay under 50 ms and grow with the book's own entries, not with the ledger: the
//   same check on a library of 10,000 entries whose book still has 1,000 must come within 1.5
//   times of it;
// - the billing summary over the whole ledger, which must stay within 2 times of reading the
//   same bodies straight through sqlite3 and parsing each with nlohmann::json.
// Each library is built once per process, in one transaction, in a temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "BillingLibrary.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeBillingSummary.hpp"
#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

namespace {

using vb::Document;
using namespace vb::bench;

Library& fullLibrary() {
  static Library shared(100, 0);
  return shared;
}

Library& smallLibrary() {
  static Library shared(0, 9000);
  return shared;
}

void budgetCheck(benchmark::State& state, Library& library) {
  const std::string chapter = fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", 7, 3);
  const std::string run = fmt::format("{:08x}-run0-4000-8000-{:012x}", 7, 3);
  for (auto _ : state) {
    const vb::NativeBookCosting costing = vb::bookCosting(*library.engine, checkedBook);
    const vb::NativeSpending spent = vb::spending(*library.engine, checkedBook, chapter, run);
    const vb::NativeBudgetState result =
        vb::NativeBudgetCheck::state(costing.budget, spent.book, chapter, spent.chapter, spent.run);
    benchmark::DoNotOptimize(result);
    if (spent.book <= 0) state.SkipWithError("the checked book has no spending");
  }
}

void BM_BudgetCheck_100000Entries(benchmark::State& state) { budgetCheck(state, fullLibrary()); }
void BM_BudgetCheck_10000Entries(benchmark::State& state) { budgetCheck(state, smallLibrary()); }

void BM_BillingSummary_AllEntries(benchmark::State& state) {
  Library& library = fullLibrary();
  for (auto _ : state) {
    const std::vector<vb::NativeBillingEntry> entries = vb::billingEntries(*library.engine, {});
    const vb::NativeBillingSummary summary(entries);
    benchmark::DoNotOptimize(summary.totalUSD);
    if (entries.size() != 100'000u) state.SkipWithError("the ledger does not hold 100,000 entries");
  }
}

// The ledger read alone, to tell the reading from the summing.
void BM_BillingEntries_AllEntries(benchmark::State& state) {
  Library& library = fullLibrary();
  for (auto _ : state) {
    const std::vector<vb::NativeBillingEntry> entries = vb::billingEntries(*library.engine, {});
    benchmark::DoNotOptimize(entries.data());
  }
}

// The floor for the summary: the same bodies read straight through sqlite3 and parsed.
void BM_RawLedgerRead_Baseline(benchmark::State& state) {
  Library& library = fullLibrary();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(library.raw, "SELECT body FROM documents WHERE collection='native_billing'", -1, &statement,
                           nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(library.raw));
    std::vector<Document> bodies;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      bodies.push_back(Document::parse(text, text + sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(bodies.data());
    if (bodies.size() != 100'000u) state.SkipWithError("the ledger does not hold 100,000 entries");
  }
}

BENCHMARK(BM_BudgetCheck_100000Entries)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_BudgetCheck_10000Entries)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_BillingSummary_AllEntries)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BillingEntries_AllEntries)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawLedgerRead_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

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

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeBillingSummary.hpp"
#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

namespace {

using vb::Document;

constexpr int entriesPerBook = 1000;
constexpr int chaptersPerBook = 20;
constexpr int runsPerBook = 100;
constexpr int renderJobs = 20'000;
// The book every budget check asks about.
const std::string checkedBook = "book-007";

// A ledger entry of about 550 bytes, as the meter and render billing write them.
vb::NativeBillingEntry entry(int book, int n) {
  const vb::NativeCostStep steps[] = {vb::NativeCostStep::writing, vb::NativeCostStep::images,
                                      vb::NativeCostStep::voices, vb::NativeCostStep::video};
  vb::NativeBillingEntry value(fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", book, n), 1'790'000'000.0 + n * 37.0,
                               fmt::format("5e55f0a1-2b3c-4d5e-8f90-{:012x}", n % 7), steps[n % 4],
                               vb::NativeDataLocation::cloud, n % 4 == 3 ? "fal" : "OpenAI",
                               n % 4 == 3 ? "Seedance 2.0 720p" : "gpt-6.1-sol", 1200 + n % 300,
                               n % 4 == 3 ? "video seconds" : "output tokens", 0.00001, 0.012 + (n % 50) * 0.001);
  value.bookID = fmt::format("book-{:03}", book);
  value.bookTitle = fmt::format("The Long Book Number {}", book);
  value.chapterID = fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", book, n % chaptersPerBook);
  value.chapterTitle = fmt::format("Chapter {}", n % chaptersPerBook + 1);
  value.takeID = fmt::format("take-{:05}", n % 400);
  value.takeNumber = n % 400 + 1;
  value.runID = fmt::format("{:08x}-run0-4000-8000-{:012x}", book, n % runsPerBook);
  value.input = "audio";
  if (n % 4 == 3) value.filmSeconds = 5.5;
  if (n % 9 == 0) value.actualUSD = 0.01;
  value.detail = "List price (October 24, 2026); check fal’s billing for the actual charge";
  return value;
}

Document renderJob(int n) {
  return {{"_id", fmt::format("job-{:06}", n)},
          {"kind", "render"},
          {"status", "completed"},
          {"serverID", fmt::format("server-{}", n % 8)},
          {"runningSince", 1'790'000'000.0 + n * 60},
          {"completedAt", 1'790'000'000.0 + n * 60 + 45},
          {"chapter", fmt::format("chapter-{:03}", n % 40)},
          {"take", fmt::format("take-{:05}", n)},
          {"plan", {{"workflow", "wan-i2v"}, {"duration", 5.5}, {"prompt", std::string(300, 'p')}}},
          {"billedAt", 1'790'000'000.0 + n * 60 + 50}};
}

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  sqlite3* raw = nullptr;

  // `books` books of 1,000 entries each, or, with `others`, the checked book's 1,000 entries and
  // `others` entries spread over other books.
  Library(int books, int others) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-billing-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
    auto lock = engine->serialise();
    engine->store()->transaction([&] {
      auto insert = [&](const char* collection, Document& batch) {
        if (batch.empty()) return;
        engine->command({{"insert", collection}, {"documents", std::move(batch)}});
        batch = Document::array();
      };
      Document batch = Document::array();
      auto add = [&](const vb::NativeBillingEntry& value) {
        batch.push_back(vb::ledgerDocument(value));
        if (batch.size() == 1000) insert("native_billing", batch);
      };
      if (others == 0) {
        for (int book = 0; book < books; ++book)
          for (int n = 0; n < entriesPerBook; ++n) add(entry(book, n));
      } else {
        for (int n = 0; n < entriesPerBook; ++n) add(entry(7, n));
        for (int n = 0; n < others; ++n) add(entry(100 + n % 9, n + entriesPerBook));
      }
      insert("native_billing", batch);
      for (int n = 0; n < renderJobs; ++n) {
        batch.push_back(renderJob(n));
        if (batch.size() == 1000) insert("native_render_jobs", batch);
      }
      insert("native_render_jobs", batch);
    });
    vb::NativeBookCosting costing;
    costing.budget.book = 500;
    costing.budget.run = 20;
    costing.budget.chapters[fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", 7, 3)] = 100;
    vb::saveBookCosting(*engine, checkedBook, costing);
    lock.unlock();

    const auto file = root / "Library" / "vellumbright_desktop.sqlite3";
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the library file");
  }
  ~Library() {
    sqlite3_close_v2(raw);
    engine->close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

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

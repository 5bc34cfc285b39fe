#pragma once
// The ledger benchmarks' library: a real library file of 100,000 ledger entries (100 books of
// 1,000, each book over 20 chapters and 100 runs) and 20,000 render jobs, or the checked book's
// 1,000 entries among fewer others; built once, in one transaction, in a temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

namespace vb::bench {

using vb::Document;

inline constexpr int entriesPerBook = 1000;
inline constexpr int chaptersPerBook = 20;
inline constexpr int runsPerBook = 100;
inline constexpr int renderJobs = 20'000;
// The book every budget check asks about.
inline const std::string checkedBook = "book-007";

// A ledger entry of about 550 bytes, as the meter and render billing write them.
inline vb::NativeBillingEntry entry(int book, int n) {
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

inline Document renderJob(int n) {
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
  std::shared_ptr<vb::NativeEngine> engine;
  sqlite3* raw = nullptr;

  // `books` books of 1,000 entries each, or, with `others`, the checked book's 1,000 entries and
  // `others` entries spread over other books.
  Library(int books, int others) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-billing-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_shared<vb::NativeEngine>("vellumbright_desktop", root);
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

}  // namespace vb::bench

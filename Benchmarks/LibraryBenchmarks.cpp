// The library's hot paths against the same SQL sent straight through sqlite3 in the same run:
// a find by job kind over 10,000 render jobs of about 1 KB (in insertion order, as the engine
// gives it), and inserts of ten documents at a time. The engine should stay within 1.5 times the
// plain SQL.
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

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using vb::Document;

constexpr int jobCount = 10'000;

Document job(const std::string& id, const char* kind, int n) {
  return {{"_id", id},
          {"kind", kind},
          {"chapter", fmt::format("chapter-{:03}", n % 40)},
          {"take", fmt::format("take-{:05}", n)},
          {"status", n % 3 == 0 ? "completed" : "waiting-local"},
          {"target", "group:studio"},
          {"prompt", std::string(760, static_cast<char>('a' + n % 26))},
          {"plan", {{"workflow", "wan-i2v"}, {"duration", 5.5}, {"seed", n * 7919}, {"fps", 24}}},
          {"createdAt", 1'800'000'000.0 + n},
          {"attempts", n % 4}};
}

// One library for the whole run, filled once: 10,000 jobs, every fifth a "video" job.
struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  sqlite3* raw = nullptr;
  int inserted = 0;

  Library() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
    for (int start = 0; start < jobCount; start += 1000) {
      Document documents = Document::array();
      for (int n = start; n < start + 1000; ++n)
        documents.push_back(job(fmt::format("job-{:05}", n), n % 5 == 0 ? "video" : "render", n));
      engine->command({{"insert", "native_render_jobs"}, {"documents", std::move(documents)}});
    }
    const auto file = root / "Library" / "vellumbright_desktop.sqlite3";
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the library file");
    sqlite3_busy_timeout(raw, 5000);
  }
  ~Library() {
    sqlite3_close_v2(raw);
    engine->close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Ten new documents that no find above matches.
  std::vector<Document> nextTen() {
    std::vector<Document> documents;
    for (int i = 0; i < 10; ++i, ++inserted) documents.push_back(job(fmt::format("new-{:07}", inserted), "bench", inserted));
    return documents;
  }
};

Library& library() {
  static Library shared;
  return shared;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

void EngineFindByKind(benchmark::State& state) {
  auto& shared = library();
  const Document filter = {{"kind", "video"}};
  for (auto _ : state) {
    auto documents = shared.engine->find("native_render_jobs", filter);
    if (documents.size() != jobCount / 5) state.SkipWithError("wrong number of matches");
    benchmark::DoNotOptimize(documents);
  }
}

void SqliteFindByKind(benchmark::State& state) {
  auto& shared = library();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(shared.raw,
                       "SELECT body FROM documents WHERE collection=? AND (json_extract(body,'$.kind') = ?) ORDER BY rowid",
                       -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, "native_render_jobs", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, "video", -1, SQLITE_TRANSIENT);
    std::vector<Document> documents;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const char* body = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      documents.push_back(Document::parse(body, body + sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    if (documents.size() != jobCount / 5) state.SkipWithError("wrong number of matches");
    benchmark::DoNotOptimize(documents);
  }
}

void EngineInsertTen(benchmark::State& state) {
  auto& shared = library();
  for (auto _ : state) {
    Document documents = Document::array();
    for (auto& document : shared.nextTen()) documents.push_back(std::move(document));
    benchmark::DoNotOptimize(shared.engine->command({{"insert", "native_render_jobs"}, {"documents", std::move(documents)}}));
  }
}

void SqliteInsertTen(benchmark::State& state) {
  auto& shared = library();
  for (auto _ : state) {
    const auto documents = shared.nextTen();
    exec(shared.raw, "BEGIN IMMEDIATE");
    // One statement for the ten rows: the tightest form of the same SQL.
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(shared.raw, "INSERT INTO documents(collection,id,body) VALUES(?,?,?)", -1, &statement,
                       nullptr);
    for (const auto& document : documents) {
      const std::string id = document["_id"].get<std::string>();
      const std::string body = document.dump();
      sqlite3_reset(statement);
      sqlite3_bind_text(statement, 1, "native_render_jobs", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(shared.raw));
    }
    sqlite3_finalize(statement);
    exec(shared.raw, "COMMIT");
  }
}

BENCHMARK(SqliteFindByKind)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineFindByKind)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteInsertTen)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineInsertTen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

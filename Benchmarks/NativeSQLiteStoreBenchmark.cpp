// The document store against the same SQL sent straight through sqlite3, over 10,000 render jobs
// of about 1 KB each. The store's find and 10-document insert should stay within 1.5 times the
// plain sqlite3 runs.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json job(int index) {
  static const char* kinds[] = {"video", "keyframe", "sheet", "image", "audio"};
  json document = {{"_id", "job-" + std::to_string(index)},
                   {"kind", kinds[index % 5]},
                   {"status", "queued"},
                   {"project", "chapter-" + std::to_string(index % 40)},
                   {"takeID", "take-" + std::to_string(index)},
                   {"attempt", index % 3},
                   {"createdAt", 1700000000.5 + index}};
  document["prompt"] = std::string(820, 'p');
  return document;
}

struct Library {
  fs::path root;
  fs::path file;
  std::unique_ptr<vb::NativeSQLiteStore> store;
  sqlite3* raw = nullptr;
  int next = 10000;

  Library() {
    std::string pattern = (fs::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    file = root / "Library" / "vellumbright_desktop.sqlite3";
    store = std::make_unique<vb::NativeSQLiteStore>(file, false);
    json documents = json::array();
    for (int i = 0; i < 10000; ++i) documents.push_back(job(i));
    store->command({{"insert", "native_render_jobs"}, {"documents", documents}});
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  ~Library() {
    sqlite3_close_v2(raw);
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Library& library() {
  static Library shared;
  return shared;
}

void StoreFindByKind(benchmark::State& state) {
  auto& store = *library().store;
  json command = {{"find", "native_render_jobs"}, {"filter", {{"kind", "video"}}}, {"batchSize", 1000}};
  for (auto _ : state) {
    json reply = store.command(command);
    if (reply["cursor"]["firstBatch"].size() != 2000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(StoreFindByKind)->Unit(benchmark::kMillisecond);

void RawFindByKind(benchmark::State& state) {
  sqlite3* db = library().raw;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM documents WHERE collection=? AND (json_extract(body,'$.kind') = ?) ORDER BY rowid", -1,
                     &statement, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(statement, 1, "native_render_jobs", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, "video", -1, SQLITE_TRANSIENT);
    std::vector<json> documents;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto* body = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      documents.push_back(json::parse(body, body + sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_reset(statement);
    if (documents.size() != 2000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(documents);
  }
  sqlite3_finalize(statement);
}
BENCHMARK(RawFindByKind)->Unit(benchmark::kMillisecond);

void StoreInsertTen(benchmark::State& state) {
  auto& shared = library();
  for (auto _ : state) {
    state.PauseTiming();
    json documents = json::array();
    for (int i = 0; i < 10; ++i) documents.push_back(job(shared.next++));
    json command = {{"insert", "native_render_jobs"}, {"documents", std::move(documents)}};
    state.ResumeTiming();
    benchmark::DoNotOptimize(shared.store->command(command));
  }
}
BENCHMARK(StoreInsertTen)->Unit(benchmark::kMicrosecond);

void RawInsertTen(benchmark::State& state) {
  auto& shared = library();
  sqlite3* db = shared.raw;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO documents(collection,id,body) VALUES(?,?,?)", -1, &insert, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    json documents = json::array();
    for (int i = 0; i < 10; ++i) documents.push_back(job(shared.next++));
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const json& document : documents) {
      std::string body = document.dump();
      const auto& id = document["_id"].get_ref<const std::string&>();
      sqlite3_bind_text(insert, 1, "native_render_jobs", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
}
BENCHMARK(RawInsertTen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

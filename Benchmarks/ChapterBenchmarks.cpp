// A chapter of 2,000 takes of about 1.5 KB each, with one opening keyframe file per take: saving
// against the current revision, loading, and reading a window of 96 takes from the take index.
// The window read should stay under 5 ms and within twice the same range query sent straight
// through sqlite3 in the same run.
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

namespace {

using vb::Document;
using vb::bench::longChapterID;

const std::string& chapterID = longChapterID;

struct Chapter {
  vb::bench::TempLibrary library;
  Document project;
  std::int64_t revision = 0;
  sqlite3* raw = nullptr;

  Chapter() {
    project = vb::bench::storeLongChapter(*library.engine, library.root);
    revision = 1;
    const auto file = library.root / "Library" / "vellumbright_desktop.sqlite3";
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the library file");
    sqlite3_busy_timeout(raw, 5000);
  }
  ~Chapter() { sqlite3_close_v2(raw); }
  vb::NativeEngine& engine() { return *library.engine; }
  std::string generation() { return engine().find("native_projects", {{"_id", chapterID}}).at(0)["generation"]; }
};

Chapter& chapter() {
  static Chapter shared;
  return shared;
}

void BM_SaveChapter(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) {
    vb::save(c.engine(), c.project, c.revision);
    ++c.revision;
  }
}
BENCHMARK(BM_SaveChapter)->Unit(benchmark::kMillisecond);

void BM_LoadChapter(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) benchmark::DoNotOptimize(vb::load(c.engine(), chapterID));
}
BENCHMARK(BM_LoadChapter)->Unit(benchmark::kMillisecond);

void BM_TakeWindow(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) {
    vb::NativeTakeWindow window = vb::takeWindow(c.engine(), chapterID, 1000, 96);
    if (window.items.size() != 96 || window.keyframes.size() != 96) state.SkipWithError("short window");
    benchmark::DoNotOptimize(window);
  }
}
BENCHMARK(BM_TakeWindow)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The window's range query on the take_window index, straight through sqlite3.
void BM_TakeWindowPlainSQL(benchmark::State& state) {
  Chapter& c = chapter();
  const std::string generation = c.generation();
  const char* sql =
      "SELECT body FROM documents WHERE collection=? AND (json_extract(body,'$.generation') = ? AND "
      "json_extract(body,'$.ordinal') >= ? AND json_extract(body,'$.ordinal') < ? AND json_extract(body,'$.project') = ?)";
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(c.raw, sql, -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "native_take_rows", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, generation.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, 1000);
    sqlite3_bind_int64(statement, 4, 1096);
    sqlite3_bind_text(statement, 5, chapterID.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      benchmark::DoNotOptimize(Document::parse(body));
      ++rows;
    }
    sqlite3_finalize(statement);
    if (rows != 96) state.SkipWithError("short window");
  }
}
BENCHMARK(BM_TakeWindowPlainSQL)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

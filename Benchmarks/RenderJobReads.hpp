#pragma once
// The floor for reading the render queue: every render job's stored body read straight from
// the library file and parsed, with no engine in between.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace vb::bench {

// Seconds for one such read; 0 when the library file can't be opened.
inline double rawRenderJobReadSeconds(const std::filesystem::path& root) {
  sqlite3* db = nullptr;
  const auto file = root / "Library" / "vellumbright_desktop.sqlite3";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 0;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT body FROM documents WHERE collection='native_render_jobs' AND "
                     "json_extract(body,'$.kind')='render' ORDER BY rowid",
                     -1, &statement, nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::size_t parsed = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    nlohmann::json document = nlohmann::json::parse(body, body + length);
    parsed += document.size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(parsed);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return seconds;
}

}  // namespace vb::bench

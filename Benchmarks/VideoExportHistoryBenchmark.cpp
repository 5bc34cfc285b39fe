// The export window's history refresh, which repeats every second while an export runs: a book
// holding 500 export records read from the engine and applied to the window (its list, its
// running state and its form), against the engine's read alone in the same run; the refresh
// should stay within 1.2 times of the read. `_InTurns` takes both sides in turns within one
// benchmark (counter `ratio`), so a shared machine's changing load favours neither.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <QApplication>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

namespace {

constexpr int records = 500;
const std::string title = "My Book";

QApplication& application() {
  static int argc = 1;
  static char name[] = "VideoExportHistoryBenchmark";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// 500 finished exports of one book, each with its chapters, warnings and messages.
vb::bench::TempLibrary& library() {
  static vb::bench::TempLibrary* made = [] {
    auto* made = new vb::bench::TempLibrary("vb-export-history");
    vb::Document documents = vb::Document::array();
    for (int i = 0; i < records; ++i) {
      const std::string n = std::to_string(i);
      documents.push_back({{"_id", "export-" + n},
                           {"bookKey", vb::bookTitleKey(title)},
                           {"title", title},
                           {"mode", i % 3 == 0 ? "movie" : "standard"},
                           {"scope", i % 5 == 0 ? "book" : "chapter"},
                           {"filename", "My_Book_Chapter_" + n + "_export.mp4"},
                           {"outputPath", "/home/user/Downloads/My_Book_Chapter_" + n + "_export.mp4"},
                           {"chapters", {"Chapter " + n, "Chapter " + std::to_string(i + 1)}},
                           {"takes", 40},
                           {"duration", 312.5},
                           {"status", i % 7 == 0 ? "failed" : "completed"},
                           {"message", "Export saved: /home/user/Downloads/My_Book_Chapter_" + n + "_export.mp4"},
                           {"warnings", {"Take 3 has no rendered video.", "Take 17 has no rendered video."}},
                           {"audioFallbacks", {"Take 5"}},
                           {"audioWarnings", vb::Document::array()},
                           {"completedClips", 38},
                           {"progress", 1},
                           {"createdAt", 1741064767.0 + i}});
    }
    made->engine->command({{"insert", vb::videoExportsCollection}, {"documents", documents}});
    return made;
  }();
  return *made;
}

struct Window {
  vb::StudioModel studio;
  vb::VideoExportView view{studio};
};

Window& window() {
  application();
  static Window* made = new Window;
  return *made;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void BM_VideoExports(benchmark::State& state) {
  auto& engine = *library().engine;
  for (auto _ : state) {
    auto found = vb::videoExports(engine, title);
    if (found.size() != records) state.SkipWithError("records missing");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_VideoExports)->Unit(benchmark::kMillisecond);

void BM_HistoryRefresh(benchmark::State& state) {
  auto& engine = *library().engine;
  Window& shown = window();
  for (auto _ : state) {
    shown.view.setHistory(vb::videoExports(engine, title));
    if (shown.view.history().size() != records) state.SkipWithError("records missing");
  }
}
BENCHMARK(BM_HistoryRefresh)->Unit(benchmark::kMillisecond);

// The apply alone: the records handed over as the read gives them.
void BM_HistoryApply(benchmark::State& state) {
  auto& engine = *library().engine;
  Window& shown = window();
  const auto found = vb::videoExports(engine, title);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = found;
    state.ResumeTiming();
    shown.view.setHistory(std::move(copy));
  }
}
BENCHMARK(BM_HistoryApply)->Unit(benchmark::kMicrosecond);

void BM_HistoryRefresh_InTurns(benchmark::State& state) {
  auto& engine = *library().engine;
  Window& shown = window();
  double alone = 0;
  double refresh = 0;
  for (auto _ : state) {
    const double start = now();
    auto found = vb::videoExports(engine, title);
    benchmark::DoNotOptimize(found);
    const double read = now();
    shown.view.setHistory(vb::videoExports(engine, title));
    const double applied = now();
    alone += read - start;
    refresh += applied - read;
    if (found.size() != records || shown.view.history().size() != records) state.SkipWithError("records missing");
  }
  state.counters["ratio"] = alone > 0 ? refresh / alone : 0;
}
BENCHMARK(BM_HistoryRefresh_InTurns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

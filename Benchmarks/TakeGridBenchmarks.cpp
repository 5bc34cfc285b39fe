// The windowed take grid with the studio's real take cards, offscreen, over a take window an
// injected loader answers at once: building the 96-card window from scratch, against one row of
// scrolling in the same run (the scroll should cost at most a fifth of the build and stay under
// a 16 ms frame); and handing the grid a 2,000-take filter result (under 50 ms at the take
// area's usual size). Drawing the frame offscreen is left out of the window counters.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QScrollBar>
#include <benchmark/benchmark.h>

#include "TestSupport/TempDir.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"

namespace {

constexpr std::int64_t chapterTakes = 10000;
// Eight columns and twelve rows: the most cards a window holds.
constexpr int gridWidth = 2720;
constexpr int gridHeight = 4040;

vb::test::TempDir& home() {
  static vb::test::TempDir folder;
  return folder;
}

QApplication& application() {
  static QApplication* app = [] {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      setenv(name, (home().path() / name).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "TakeGridBenchmarks";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

vb::Take takeAt(std::int64_t position) {
  vb::Take take;
  take.id = "take-" + std::to_string(position);
  take.number = position + 1;
  take.title = "Take " + std::to_string(position + 1);
  take.text = "Line " + std::to_string(position + 1) + " of the chapter.";
  take.start = static_cast<double>(position) * 2.5;
  take.end = take.start + 2.5;
  return take;
}

QCoro::Task<vb::NativeTakeWindow> answer(std::int64_t offset, std::int64_t limit) {
  vb::NativeTakeWindow window;
  window.total = chapterTakes;
  window.offset = offset;
  for (std::int64_t p = offset; p < std::min(offset + limit, chapterTakes); ++p) window.items.push_back(takeAt(p));
  co_return window;
}

vb::StudioModel& studio() {
  static vb::StudioModel* made = [] {
    application();
    vb::StudioEnvironment environment;
    environment.timers = std::make_shared<vb::ManualSessionTimers>();
    environment.defaultMediaDirectory = [] { return (home().path() / "NativeLibrary").string(); };
    environment.takeWindowLoader = [](std::string, std::int64_t offset, std::int64_t limit) {
      return answer(offset, limit);
    };
    auto* model = new vb::StudioModel(environment);
    model->setSelectedChapterID(std::string("chapter-1"));
    model->takeWindow().loadTakeWindow(0, 96, false);
    QCoreApplication::processEvents();
    return model;
  }();
  return *made;
}

vb::VirtualTakeGrid::CardBuilder realCards() {
  return [](const vb::Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent) -> QWidget* {
    vb::TakeCardInputs inputs;
    inputs.take = take;
    inputs.imageURL = std::move(imageURL);
    return new vb::TakeCard(std::move(inputs), parent);
  };
}

void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

void BM_WindowFromScratch(benchmark::State& state) {
  auto& model = studio();
  double windowing = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vb::VirtualTakeGrid grid(model, std::nullopt, realCards());
    grid.resize(gridWidth, gridHeight);
    grid.show();
    windowing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    settle();
    if (grid.cells().size() != 96) state.SkipWithError("the window does not hold 96 cards");
  }
  // The window built, without drawing the frame: what a one-row re-window is held against.
  state.counters["window_ms"] = benchmark::Counter(windowing / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WindowFromScratch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneRowScroll(benchmark::State& state) {
  auto& model = studio();
  vb::VirtualTakeGrid grid(model, std::nullopt, realCards());
  grid.resize(gridWidth, gridHeight);
  grid.show();
  // Far enough down that a row enters below and another leaves above.
  const int base = 300 * 436 + 16;
  grid.verticalScrollBar()->setValue(base);
  settle();
  bool down = true;
  double windowing = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    grid.verticalScrollBar()->setValue(down ? base + 436 : base);
    windowing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    settle();
    down = !down;
    if (grid.cells().size() != 96) state.SkipWithError("the window does not hold 96 cards");
  }
  // The re-window alone, without drawing the frame.
  state.counters["rewindow_ms"] = benchmark::Counter(windowing / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OneRowScroll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilterResultOfTwoThousand(benchmark::State& state) {
  auto& model = studio();
  std::vector<vb::Take> result;
  for (std::int64_t p = 0; p < 2000; ++p) result.push_back(takeAt(p * 5));
  // Every position holds another take in the other order, so each hand-over builds every card.
  std::vector<vb::Take> other(result.rbegin(), result.rend());
  vb::VirtualTakeGrid grid(model, std::vector<vb::Take>{}, realCards());
  // The studio window's take area at its usual size.
  grid.resize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  grid.show();
  settle();
  bool first = true;
  for (auto _ : state) {
    grid.setFiltered(first ? result : other);
    first = !first;
    if (grid.total() != 2000) state.SkipWithError("the grid does not show the result");
  }
  state.counters["cards"] = benchmark::Counter(static_cast<double>(grid.cells().size()));
}
BENCHMARK(BM_FilterResultOfTwoThousand)->Args({1100, 900})->Args({gridWidth, gridHeight})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

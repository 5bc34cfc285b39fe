// The timeline model's hot paths, on a chapter of 2,000 takes:
// - a page of 50 takes loaded through the model (read on the pool, applied on the main thread,
//   the render states read after it) and a take of it activated with a player that never plays,
//   within 1.2 times the engine's page read alone, taken in turns in one run (`ratio`);
// - one pass of the playback loop and one of the hold loop, each under 330 us (1 % of the
//   0.033 s tick), counted from the clock's tick to the end of the pass it wakes;
// - exporting 20 renders of 50 MB into a new folder within 1.2 times `cp` of the same files into
//   a fresh folder, taken in turns in one run (`ratio`): the files are copied whole by the
//   kernel, never through a read and write loop of our own.
// - one playback tick with the timeline window's monitor shown (its clock and badge follow the
//   model, the monitor repaints offscreen), against an idle tick of the same window in the same
//   run: under 2 ms more (`extra_us`).
// - one playback tick with the window's inspector shown (it compares what it shows with the
//   model and updates nothing while only the play head moves), against ticks of the same window
//   with the inspector hidden, in the same run: under 1 ms more (`extra_us`).
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QScrollArea>
#include <QThreadPool>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>

#include "ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/NativeTimeline/FakeTimelinePlayer.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace {

using vb::bench::longChapterID;

void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

void finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  runUntil([&] { return *done; });
}

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The chapter of 2,000 takes, with an audio clip file for each take of the page measured but
// the eleventh, which is held as a still.
struct LongTimeline {
  vb::bench::TempLibrary library{"vb-timeline-bench"};
  std::shared_ptr<vb::NativeEngine> engine;
  QThreadPool pool;
  std::shared_ptr<vb::ManualSessionTimers> timers = std::make_shared<vb::ManualSessionTimers>();
  vb::test::FakeTimelinePlayer* fake = nullptr;
  std::unique_ptr<vb::NativeTimelineModel> model;

  LongTimeline() {
    vb::bench::storeLongChapter(*library.engine, library.root);
    for (int n = 1000; n < 1050; ++n) {
      if (n == 1010) continue;
      std::ofstream(library.root / longChapterID / "media" / fmt::format("clip-{:05}.wav", n)) << "wav";
    }
    library.release();
    engine = std::make_shared<vb::NativeEngine>("vellumbright_desktop", library.root);
    engine->connect();
    pool.setMaxThreadCount(4);
    auto player = std::make_unique<vb::test::FakeTimelinePlayer>();
    fake = player.get();
    vb::TimelineEnvironment environment;
    environment.player = std::move(player);
    environment.timers = timers;
    environment.pool = &pool;
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 4.0; };
    model = std::make_unique<vb::NativeTimelineModel>(engine, longChapterID, "Harbour · Chapter 1", std::move(environment));
  }
  ~LongTimeline() {
    model->close();
    pool.waitForDone();
    QCoreApplication::processEvents();
    model.reset();
    engine->close();
  }

  // The page at 1000 loaded and its fourth take activated and ready.
  void loadAndActivate() {
    finish(model->load(1000, std::nullopt));
    model->activate(3, 0, false, false);
    runUntil([&] { return model->mediaReady(); });
  }
};

std::unique_ptr<LongTimeline> shared;

LongTimeline& timeline() {
  if (!shared) shared = std::make_unique<LongTimeline>();
  return *shared;
}

void BM_TimelinePage_EngineAlone(benchmark::State& state) {
  LongTimeline& t = timeline();
  for (auto _ : state) {
    vb::NativeTimelinePage page = vb::timelinePage(*t.engine, longChapterID, 1000, std::nullopt);
    if (page.items.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_TimelinePage_ThroughTheModel(benchmark::State& state) {
  LongTimeline& t = timeline();
  for (auto _ : state) {
    t.loadAndActivate();
    if (t.model->items().size() != 50 || t.model->offset() != 1000) state.SkipWithError("page not applied");
  }
}

// The two above in turns within each iteration, so a change in the machine's load falls on both;
// `cpu_ratio` compares the processor time of every thread, which waiting for a free processor on
// a busy machine does not inflate.
void BM_TimelinePage_InTurns(benchmark::State& state) {
  LongTimeline& t = timeline();
  double model = 0, engine = 0, modelCPU = 0, engineCPU = 0;
  for (auto _ : state) {
    const double start = wallSeconds(), startCPU = processSeconds();
    vb::NativeTimelinePage page = vb::timelinePage(*t.engine, longChapterID, 1000, std::nullopt);
    benchmark::DoNotOptimize(page);
    const double read = wallSeconds(), readCPU = processSeconds();
    t.loadAndActivate();
    const double loaded = wallSeconds(), loadedCPU = processSeconds();
    engine += read - start;
    model += loaded - read;
    engineCPU += readCPU - startCPU;
    modelCPU += loadedCPU - readCPU;
    state.SetIterationTime(loaded - read);
    if (page.items.size() != 50 || t.model->items().size() != 50) state.SkipWithError("short page");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["model_us"] = model * 1e6 / n;
  state.counters["engine_us"] = engine * 1e6 / n;
  state.counters["ratio"] = engine > 0 ? model / engine : 0;
  state.counters["cpu_ratio"] = engineCPU > 0 ? modelCPU / engineCPU : 0;
}

// One tick of the session clock and the pass it wakes.
void onePass(LongTimeline& t) {
  t.timers->advance(vb::NativeTimelineModel::tick);
  QCoreApplication::processEvents();
}

void BM_PlaybackPass(benchmark::State& state) {
  LongTimeline& t = timeline();
  t.loadAndActivate();
  t.model->togglePlayback();
  double time = 0;
  for (auto _ : state) {
    // The player moves on but never reaches the end of the take.
    time = time > 3.0 ? 0.0 : time + 0.001;
    t.fake->time = time;
    onePass(t);
  }
  if (!t.model->playing() || t.model->holding()) state.SkipWithError("the take stopped playing");
  t.model->pause();
}

void BM_HoldPass(benchmark::State& state) {
  LongTimeline& t = timeline();
  finish(t.model->load(1000, std::nullopt));
  t.model->setSpeed(0.0001F);  // so slowly that it never ends while measured
  t.model->activate(10, 0, true, false);
  for (auto _ : state) onePass(t);
  if (!t.model->playing() || !t.model->holding()) state.SkipWithError("the still stopped");
  t.model->pause();
  t.model->setSpeed(1.0F);
}

// Twenty 50 MB renders, written once.
struct ExportSources {
  std::filesystem::path root;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  ExportSources() {
    std::string made = (std::filesystem::temp_directory_path() / "vb-timeline-export-XXXXXX").string();
    if (!mkdtemp(made.data())) throw std::runtime_error("no temporary folder");
    root = made;
    std::filesystem::create_directories(root / "renders");
    const std::string block(1 << 20, '\x5a');
    for (int i = 0; i < 20; ++i) {
      const auto file = root / "renders" / fmt::format("render-{}.mp4", i);
      std::ofstream out(file, std::ios::binary);
      for (int mb = 0; mb < 50; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
      files.emplace_back(file, vb::exportedName(i + 1, fmt::format("take-{}", i), "mp4"));
    }
  }
  ~ExportSources() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_ExportVideos_InTurns(benchmark::State& state) {
  static ExportSources sources;
  double ours = 0, cp = 0;
  int round = 0;
  for (auto _ : state) {
    const auto plain = sources.root / fmt::format("cp-{}", round);
    std::filesystem::create_directory(plain);
    std::vector<std::string> arguments{"cp"};
    for (const auto& [file, name] : sources.files) arguments.push_back(file.string());
    arguments.push_back(plain.string());
    const double start = wallSeconds();
    vb::test::runProgram(arguments);
    const double copied = wallSeconds();
    const auto folder = vb::copyTakeVideos(sources.root, fmt::format("Vellumbright Takes {:08X}", round), sources.files);
    const double exported = wallSeconds();
    cp += copied - start;
    ours += exported - copied;
    state.SetIterationTime(exported - copied);
    std::filesystem::remove_all(plain);
    std::filesystem::remove_all(folder);
    ++round;
  }
  state.counters["export_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters["cp_ms"] = cp * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = cp > 0 ? ours / cp : 0;
}

// The same chapter in a timeline window over a studio with no library open; the model is the
// window's own, so it is made apart from the one above.
struct ShownTimeline {
  std::shared_ptr<vb::ManualSessionTimers> timers = std::make_shared<vb::ManualSessionTimers>();
  QThreadPool pool;
  vb::test::FakeTimelinePlayer* fake = nullptr;
  std::shared_ptr<vb::NativeTimelineModel> model;
  std::unique_ptr<vb::StudioModel> studio;
  std::unique_ptr<vb::NativeTimelineView> window;

  explicit ShownTimeline(LongTimeline& source) {
    pool.setMaxThreadCount(4);
    vb::StudioEnvironment studioEnvironment;
    studioEnvironment.timers = timers;
    studio = std::make_unique<vb::StudioModel>(studioEnvironment);
    auto player = std::make_unique<vb::test::FakeTimelinePlayer>();
    fake = player.get();
    vb::TimelineEnvironment environment;
    environment.player = std::move(player);
    environment.timers = timers;
    environment.pool = &pool;
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 4.0; };
    model = std::make_shared<vb::NativeTimelineModel>(source.engine, longChapterID, "Harbour · Chapter 1",
                                                      std::move(environment));
    window = std::make_unique<vb::NativeTimelineView>(model, *studio, std::nullopt);
    window->resize(1250, 800);
    window->show();
    runUntil([&] { return !model->loading() && !model->items().empty(); });
    finish(model->load(1000, std::nullopt));
    model->activate(3, 0, false, false);
    runUntil([&] { return model->mediaReady(); });
  }
  ~ShownTimeline() {
    window.reset();
    pool.waitForDone();
    QCoreApplication::processEvents();
    model.reset();
    studio.reset();
  }

  // One tick of the clock, the pass it wakes and the monitor's repaint.
  void tick() {
    timers->advance(vb::NativeTimelineModel::tick);
    QCoreApplication::processEvents();
    window->monitor()->repaint();
  }
};

void BM_MonitorTick_PlayingAgainstIdle(benchmark::State& state) {
  LongTimeline& t = timeline();
  ShownTimeline shown(t);
  double time = 0, playing = 0, idle = 0;
  for (auto _ : state) {
    // Idle: paused, so the tick wakes nothing and the monitor repaints as it stands.
    if (shown.model->playing()) shown.model->togglePlayback();
    const double idleStart = wallSeconds();
    shown.tick();
    const double idleEnd = wallSeconds();
    shown.model->togglePlayback();
    time = time > 3.0 ? 0.0 : time + 0.001;
    shown.fake->time = time;
    const double start = wallSeconds();
    shown.tick();
    const double end = wallSeconds();
    idle += idleEnd - idleStart;
    playing += end - start;
    state.SetIterationTime(end - start);
    if (!shown.model->playing()) state.SkipWithError("the take stopped playing");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["playing_us"] = playing * 1e6 / n;
  state.counters["idle_us"] = idle * 1e6 / n;
  state.counters["extra_us"] = (playing - idle) * 1e6 / n;
}

void BM_InspectorTick_ShownAgainstHidden(benchmark::State& state) {
  LongTimeline& t = timeline();
  ShownTimeline shown(t);
  auto* inspector = shown.window->findChild<QScrollArea*>("timelineInspector");
  if (!inspector) {
    state.SkipWithError("no inspector");
    return;
  }
  constexpr int ticks = 10;
  double time = 0, visible = 0, hidden = 0;
  if (!shown.model->playing()) shown.model->togglePlayback();
  const auto run = [&](double& total) {
    double measured = 0;
    for (int i = 0; i < ticks; ++i) {
      time = time > 3.0 ? 0.0 : time + 0.001;
      shown.fake->time = time;
      const double start = wallSeconds();
      shown.tick();
      measured += wallSeconds() - start;
    }
    total += measured;
    return measured;
  };
  for (auto _ : state) {
    const double measured = run(visible);
    // The layout that follows hiding or showing the pane is not part of a tick.
    inspector->hide();
    QCoreApplication::processEvents();
    run(hidden);
    inspector->show();
    QCoreApplication::processEvents();
    state.SetIterationTime(measured / ticks);
    if (!shown.model->playing()) state.SkipWithError("the take stopped playing");
  }
  const double n = static_cast<double>(state.iterations()) * ticks;
  state.counters["shown_us"] = visible * 1e6 / n;
  state.counters["hidden_us"] = hidden * 1e6 / n;
  state.counters["extra_us"] = (visible - hidden) * 1e6 / n;
}

}  // namespace

BENCHMARK(BM_ExportVideos_InTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimelinePage_EngineAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimelinePage_ThroughTheModel)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimelinePage_InTurns)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlaybackPass)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HoldPass)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MonitorTick_PlayingAgainstIdle)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_InspectorTick_ShownAgainstHidden)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "vb-timeline-bench-home-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const auto folder = std::filesystem::path(home) / name;
    std::filesystem::create_directories(folder);
    setenv(name, folder.c_str(), 1);
  }
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int status = 0;
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    shared.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}

// The studio model's hot paths, each against the engine work it wraps, in the same run:
// - a window of 96 takes of a 2,000-take chapter loaded through the take window (read on the
//   short-call pool, applied on the main thread) within 1.2 times the engine's window read alone;
// - a storm of 1,000 requests the take grid makes while it scrolls, 50 for each of 20 windows,
//   without force: at most 20 loads, under 50 us of main-thread time per request;
// - the chapter reload after an action on a 500-chapter library (the session's refresh: books,
//   chapters and render jobs read on the pool, applied to the model) within 1.2 times the same
//   reads made directly.
// - the take render states refreshed every 5 s on a 2,000-take chapter with nothing changed
//   (read on the short-call pool, compared on the main thread, nothing written) within 1.1 times
//   the engine's read alone: once with no render jobs, once with the chapter's render history
//   and a second pass under way.
// - a progress value of a script run on the same library (the chapter list read on the pool and
//   applied to the model) within 1.2 times the engine's chapter read alone;
// - a take's 512 MB video saved to a file of the user's choice within 1.3 times `cp` of it.
// - the take filter of a 2,000-take chapter with a text query and a two-name cast filter (the
//   engine's text match, linked takes and both keyframe maps read on the pool, the answer
//   applied on the main thread) within 1.1 times the same four engine calls made directly;
// - selecting every take of that chapter under 5 ms of main-thread time.
// Each comparison is also taken in turns within one benchmark (`_InTurns`, counters `ratio`),
// which keeps a shared machine's changing load from favouring either side; `cpu_ratio` compares
// the processor time the two sides spend, which waiting for a free processor does not inflate.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <ctime>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderManagement.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"
#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

namespace {

using vb::bench::longChapterID;

constexpr int stormWindows = 20;
constexpr int requestsPerWindow = 50;
constexpr int libraryChapters = 500;

// Handles events until `done` holds; every condition used here is set by a main-thread event.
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

double mainThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A studio model over the library in `root`, its engine started (no heartbeat: the clock is
// manual) and its reloads done.
struct Studio {
  std::unique_ptr<vb::StudioModel> model;

  explicit Studio(const std::filesystem::path& root, vb::TakeWindowLoader loader = {}, bool start = true) {
    vb::StudioEnvironment environment;
    environment.timers = std::make_shared<vb::ManualSessionTimers>();
    environment.defaultMediaDirectory = [root] { return root.string(); };
    environment.takeWindowLoader = std::move(loader);
    model = std::make_unique<vb::StudioModel>(environment);
    if (!start) return;
    model->session().start("vellumbright_desktop");
    runUntil([&] { return model->isConnected() || model->session().status() == "Connection failed"; });
    if (!model->isConnected()) throw std::runtime_error("the studio could not open the benchmark library");
    // The start's own reload ends before this one does: the engine serves calls in order.
    finish(model->session().refresh());
  }
  ~Studio() {
    if (model->session().engine()) {
      model->session().stop();
      runUntil([&] { return !model->isRunning(); });
    }
  }
  std::shared_ptr<vb::NativeEngine> engine() const { return model->session().engine(); }
};

// ---- The take window of a 2,000-take chapter

// A render job of a take of the long chapter, made `age` seconds ago, with a plan of the size
// the planner stores.
nlohmann::json renderJob(const std::string& id, int take, const std::string& status, double age) {
  const double now = static_cast<double>(std::time(nullptr));
  nlohmann::json job = {{"_id", id},
                        {"kind", "render"},
                        {"chapter", longChapterID},
                        {"take", fmt::format("take-{:05}", take)},
                        {"title", fmt::format("Take {}", take + 1)},
                        {"status", status},
                        {"target", "group:Farm"},
                        {"createdAt", now - age},
                        {"plan", {{"workflow", "i2v"}, {"prompt", std::string(1'500, 'p')}, {"duration", 4.0}}}};
  if (status != "waiting") {
    job["serverID"] = fmt::format("S{}", take % 4);
    job["clientRef"] = id;
    job["promptId"] = "p-" + id;
    job["submittedAt"] = now - age + 1;
  }
  if (status == "completed") job["completedAt"] = now - age + 400;
  return job;
}

// The history of a chapter rendered a week ago, every take once, and a second pass of 100 takes
// under way (4 rendering, 96 waiting). Nothing has finished within the last day, so the states
// carry no time estimates and read the same from one refresh to the next.
void storeRenderJobs(vb::NativeEngine& engine) {
  std::vector<nlohmann::json> batch;
  const auto flush = [&] {
    engine.command({{"insert", "native_render_jobs"}, {"documents", batch}});
    batch.clear();
  };
  for (int n = 0; n < vb::bench::longChapterTakes; ++n) {
    batch.push_back(renderJob(fmt::format("f0000000-0000-4000-8000-{:012d}", n), n, "completed", 7 * 86'400.0 - n));
    if (batch.size() == 500) flush();
  }
  for (int n = 0; n < 100; ++n)
    batch.push_back(renderJob(fmt::format("a0000000-0000-4000-8000-{:012d}", n), n, n < 4 ? "running" : "waiting",
                              600.0 - n));
  flush();
}

struct LongChapter {
  vb::bench::TempLibrary library{"vb-studio-bench"};
  std::unique_ptr<Studio> studio;

  // `rendered`: the chapter has been rendered before and is being rendered again (see
  // storeRenderJobs).
  explicit LongChapter(bool rendered = false) {
    vb::bench::storeLongChapter(*library.engine, library.root);
    if (rendered) storeRenderJobs(*library.engine);
    library.release();
    studio = std::make_unique<Studio>(library.root);
    studio->model->setSelectedChapterID(longChapterID);
    finish(studio->model->loadTakes());
  }
  ~LongChapter() { studio.reset(); }
};

// Made on first use and given back before the application object goes (see main).
std::unique_ptr<LongChapter> longShared;
std::unique_ptr<LongChapter> renderedShared;

LongChapter& longChapter() {
  if (!longShared) longShared = std::make_unique<LongChapter>();
  return *longShared;
}

LongChapter& renderedChapter() {
  if (!renderedShared) renderedShared = std::make_unique<LongChapter>(true);
  return *renderedShared;
}

void BM_TakeWindow_EngineAlone(benchmark::State& state) {
  auto engine = longChapter().studio->engine();
  for (auto _ : state) {
    vb::NativeTakeWindow window = vb::takeWindow(*engine, longChapterID, 1000, 96);
    if (window.items.size() != 96) state.SkipWithError("short window");
    benchmark::DoNotOptimize(window);
  }
}

void BM_TakeWindow_ThroughTheModel(benchmark::State& state) {
  vb::StudioModel& model = *longChapter().studio->model;
  for (auto _ : state) {
    finish(model.takeWindow().loadTakeWindow(1000, 96, true));
    if (model.takes().size() != 96 || model.takeWindowStart() != 1000) state.SkipWithError("window not applied");
  }
}

// The grid's loader, as the engine's own: read on a pool, the window handed over without a copy.
QCoro::Task<vb::NativeTakeWindow> readOnPool(QThreadPool* pool, std::shared_ptr<vb::NativeEngine> engine,
                                             std::string chapterID, std::int64_t offset, std::int64_t limit) {
  auto window = std::make_shared<vb::NativeTakeWindow>();
  auto future = QtConcurrent::run(pool, [engine, chapterID, offset, limit, window] {
    *window = vb::takeWindow(*engine, chapterID, offset, limit);
  });
  co_await future;
  co_return std::move(*window);
}

// The two above taken in turns within each iteration, so that a change in the machine's load
// between runs falls on both alike; the counters give each one's mean and their ratio.
double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Elapsed time and the processor time of every thread of the process, of each side.
struct Pair {
  double model = 0, engine = 0, modelCPU = 0, engineCPU = 0;
};

void reportPair(benchmark::State& state, const Pair& pair) {
  const double n = static_cast<double>(state.iterations());
  state.counters["model_us"] = pair.model * 1e6 / n;
  state.counters["engine_us"] = pair.engine * 1e6 / n;
  state.counters["ratio"] = pair.engine > 0 ? pair.model / pair.engine : 0;
  state.counters["cpu_ratio"] = pair.engineCPU > 0 ? pair.modelCPU / pair.engineCPU : 0;
}

void BM_TakeWindow_InTurns(benchmark::State& state) {
  LongChapter& shared = longChapter();
  vb::StudioModel& model = *shared.studio->model;
  auto engine = shared.studio->engine();
  Pair pair;
  for (auto _ : state) {
    const double start = wallSeconds(), startCPU = processSeconds();
    vb::NativeTakeWindow window = vb::takeWindow(*engine, longChapterID, 1000, 96);
    benchmark::DoNotOptimize(window);
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(model.takeWindow().loadTakeWindow(1000, 96, true));
    const double loaded = wallSeconds(), loadedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += loaded - read;
    pair.modelCPU += loadedCPU - readCPU;
    state.SetIterationTime(loaded - read);
    if (window.items.size() != 96 || model.takes().size() != 96) state.SkipWithError("short window");
  }
  reportPair(state, pair);
}

// The grid's requests while it scrolls: each window is asked for 50 times in a row, events
// handled between requests as the grid's scroll events would be. Manual time is the main
// thread's CPU time, from the first request until the last window has been applied.
void BM_RequestStorm_1000Over20Windows(benchmark::State& state) {
  LongChapter& shared = longChapter();
  QThreadPool pool;
  auto calls = std::make_shared<std::atomic<int>>(0);
  vb::TakeWindowLoader loader = [&pool, engine = shared.studio->engine(), calls](
                                    std::string chapterID, std::int64_t offset, std::int64_t limit) {
    ++*calls;
    return readOnPool(&pool, engine, std::move(chapterID), offset, limit);
  };
  Studio grid(shared.library.root, loader, false);
  vb::StudioModel& model = *grid.model;
  model.setChapters(shared.studio->model->chapters());
  model.setSelectedChapterID(longChapterID);
  int mostCalls = 0;
  double longest = 0;
  for (auto _ : state) {
    *calls = 0;
    const double before = mainThreadSeconds();
    for (int window = 0; window < stormWindows; ++window) {
      for (int request = 0; request < requestsPerWindow; ++request) {
        model.takeWindow().loadTakeWindow(window * 48, 96, false);
        QCoreApplication::processEvents();
      }
    }
    runUntil([&] { return !model.loading(); });
    const double spent = mainThreadSeconds() - before;
    state.SetIterationTime(spent);
    if (model.takeWindowStart() != (stormWindows - 1) * 48 || model.takes().size() != 96) {
      state.SkipWithError("the last window was not applied");
    }
    mostCalls = std::max(mostCalls, calls->load());
    longest = std::max(longest, spent);
  }
  pool.waitForDone();
  state.counters["loader_calls_max"] = mostCalls;
  state.counters["us_per_request_max"] = longest * 1e6 / (stormWindows * requestsPerWindow);
}

// ---- The chapter reload of a 500-chapter library

struct ManyChapters {
  vb::bench::TempLibrary library{"vb-studio-chapters-bench"};
  std::unique_ptr<Studio> studio;

  ManyChapters() {
    vb::bench::storeChapters(*library.engine, libraryChapters, 25, 10);
    vb::books(*library.engine);
    library.release();
    studio = std::make_unique<Studio>(library.root);
    if (studio->model->chapters().size() != static_cast<std::size_t>(libraryChapters)) {
      throw std::runtime_error("the studio did not list every chapter");
    }
  }
  ~ManyChapters() { studio.reset(); }
};

std::unique_ptr<ManyChapters> manyShared;

ManyChapters& manyChapters() {
  if (!manyShared) manyShared = std::make_unique<ManyChapters>();
  return *manyShared;
}

void BM_ChapterReload_EngineAlone(benchmark::State& state) {
  auto engine = manyChapters().studio->engine();
  for (auto _ : state) {
    auto books = vb::books(*engine);
    auto chapters = vb::chapters(*engine);
    auto jobs = vb::renderJobs(*engine);
    if (chapters.size() != static_cast<std::size_t>(libraryChapters)) state.SkipWithError("chapters missing");
    benchmark::DoNotOptimize(books);
    benchmark::DoNotOptimize(jobs);
  }
}

void BM_ChapterReload_ThroughTheModel(benchmark::State& state) {
  vb::StudioModel& model = *manyChapters().studio->model;
  for (auto _ : state) {
    // As after an action, the lists the model holds differ from the library's.
    state.PauseTiming();
    model.setChapters({});
    model.setBooks({});
    state.ResumeTiming();
    finish(model.session().refresh());
    if (model.chapters().size() != static_cast<std::size_t>(libraryChapters)) state.SkipWithError("chapters missing");
  }
}

void BM_ChapterReload_InTurns(benchmark::State& state) {
  vb::StudioModel& model = *manyChapters().studio->model;
  auto engine = manyChapters().studio->engine();
  Pair pair;
  for (auto _ : state) {
    model.setChapters({});
    model.setBooks({});
    const double start = wallSeconds(), startCPU = processSeconds();
    auto books = vb::books(*engine);
    auto chapters = vb::chapters(*engine);
    auto jobs = vb::renderJobs(*engine);
    benchmark::DoNotOptimize(books);
    benchmark::DoNotOptimize(jobs);
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(model.session().refresh());
    const double reloaded = wallSeconds(), reloadedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += reloaded - read;
    pair.modelCPU += reloadedCPU - readCPU;
    state.SetIterationTime(reloaded - read);
    if (chapters.size() != model.chapters().size()) state.SkipWithError("chapters missing");
  }
  reportPair(state, pair);
}

// A script run's progress value: shown, the chapter list read again and applied. The run waits
// at its cost question meanwhile, so every value reaches the list; it is declined at the end.
void BM_ScriptProgressReload_InTurns(benchmark::State& state) {
  vb::StudioModel& model = *manyChapters().studio->model;
  auto engine = manyChapters().studio->engine();
  const std::string chapterID = model.chapters().front().id;
  vb::platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  model.scripts().generateScript(chapterID);
  QPushButton* cancel = nullptr;
  runUntil([&] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "costPromptPanel" && widget->isVisible()) {
        cancel = widget->findChild<QPushButton*>("c_18f792bc6d6f0fb6");
      }
    }
    return cancel != nullptr || !model.scripts().running();
  });
  if (!cancel) state.SkipWithError("the run did not wait at its cost question");
  Pair pair;
  int n = 0;
  for (auto _ : state) {
    if (!cancel) break;
    model.setChapters({});
    const double start = wallSeconds(), startCPU = processSeconds();
    auto chapters = vb::chapters(*engine);
    benchmark::DoNotOptimize(chapters);
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(model.scripts().scriptProgress(chapterID, {"transcription", "Step " + std::to_string(++n), {}, {}, {}}));
    const double applied = wallSeconds(), appliedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += applied - read;
    pair.modelCPU += appliedCPU - readCPU;
    state.SetIterationTime(applied - read);
    if (chapters.size() != model.chapters().size()) state.SkipWithError("chapters missing");
  }
  if (cancel) cancel->click();
  runUntil([&] { return !model.scripts().running(); });
  vb::platform::UserDefaults::standard().remove("costs.confirmAbove");
  reportPair(state, pair);
}

// A player that plays nothing: only the copy is measured.
class SilentPlayer : public vb::VideoPlayer {
 public:
  void load(const std::filesystem::path&) override {}
  void play() override {}
  void pause() override {}
  bool playing() const override { return false; }
  double duration() const override { return 0; }
  double position() const override { return 0; }
  void seekToStart() override {}
};

// A take's 512 MB video saved through the save panel (answered at once) against `cp` of the
// same file, in turns; both write a new file into the same folder.
void BM_DownloadVideo512MB_InTurns(benchmark::State& state) {
  vb::bench::TempLibrary library{"vb-studio-download-bench"};
  const std::string chapterID = "0d0d0d0d-1e1e-4f2f-8a3a-4b4b4b4b4b4b";
  const auto media = library.root / chapterID / "media";
  std::filesystem::create_directories(media);
  const auto video = media / "big-render.mp4";
  {
    const std::string block(1 << 20, 'Z');
    FILE* file = fopen(video.c_str(), "wb");
    for (int i = 0; i < 512 && file; ++i) fwrite(block.data(), 1, block.size(), file);
    if (file) fclose(file);
  }
  vb::save(*library.engine,
           {{"_id", chapterID},
            {"title", "A Long Film"},
            {"chapter", "Chapter 1"},
            {"shots",
             {{{"id", "t1"}, {"number", 1}, {"title", "Take 1"}, {"role", "NARRATOR"}, {"mode", "NARRATION"},
               {"start", 0.0}, {"end", 3.0}, {"text", "A line of the chapter."}}}},
            {"renderJobs", {{{"id", "r1"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "big-render.mp4"}}}},
            {"keyframes", vb::Document::array()}},
           0);
  library.release();
  const auto folder = library.root / "saved";
  std::filesystem::create_directories(folder);
  const auto target = folder / "saved.mp4";
  const auto copied = folder / "copied.mp4";

  vb::StudioEnvironment environment;
  environment.timers = std::make_shared<vb::ManualSessionTimers>();
  environment.defaultMediaDirectory = [root = library.root] { return root.string(); };
  environment.presentPanel = [target](const vb::FilePanel&, vb::FilePanels::Answer answer) { answer(target); };
  environment.reportPanel = [](const std::string&, const std::string&) {};
  environment.makeVideoPlayer = [] { return std::make_unique<SilentPlayer>(); };
  auto model = std::make_unique<vb::StudioModel>(environment);
  model->session().start("vellumbright_desktop");
  runUntil([&] { return model->isConnected() || model->session().status() == "Connection failed"; });
  finish(model->session().refresh());
  model->setSelectedChapterID(chapterID);
  model->setSelectedTakeID(std::string("t1"));
  finish(model->loadVideo());
  if (!model->videoURL()) state.SkipWithError("the take has no video");

  Pair pair;
  for (auto _ : state) {
    if (!model->videoURL()) break;
    std::filesystem::remove(target);
    std::filesystem::remove(copied);
    const double start = wallSeconds(), startCPU = processSeconds();
    const int status = std::system(("cp '" + video.string() + "' '" + copied.string() + "'").c_str());
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(model->exports().downloadVideo());
    const double saved = wallSeconds(), savedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += saved - read;
    pair.modelCPU += savedCPU - readCPU;
    state.SetIterationTime(saved - read);
    std::error_code missing;
    if (status != 0 || std::filesystem::file_size(target, missing) != std::filesystem::file_size(video) || model->error()) {
      state.SkipWithError("the copy failed");
    }
  }
  if (model->session().engine()) {
    model->session().stop();
    runUntil([&] { return !model->isRunning(); });
  }
  model.reset();
  reportPair(state, pair);
}

// The scheduler's refresh of the take render states with nothing changed, against the engine's
// read alone, in turns.
void renderStatesInTurns(benchmark::State& state, LongChapter& shared, std::size_t expected) {
  vb::StudioModel& model = *shared.studio->model;
  auto engine = shared.studio->engine();
  finish(model.renders().refreshTakeRenderStates());
  Pair pair;
  for (auto _ : state) {
    const double start = wallSeconds(), startCPU = processSeconds();
    auto states = vb::takeRenderStates(*engine, longChapterID);
    benchmark::DoNotOptimize(states);
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(model.renders().refreshTakeRenderStates());
    const double refreshed = wallSeconds(), refreshedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += refreshed - read;
    pair.modelCPU += refreshedCPU - readCPU;
    state.SetIterationTime(refreshed - read);
    if (states != model.renders().takeRenderStates() || states.size() != expected)
      state.SkipWithError("states differ");
  }
  reportPair(state, pair);
}

// A chapter with no render jobs: the read is a few microseconds, so the hand-over to the pool and
// back is what this measures.
void BM_RenderStates_InTurns(benchmark::State& state) { renderStatesInTurns(state, longChapter(), 0); }

// The same chapter rendered before and being rendered again: the read goes through every job.
void BM_RenderStates_RenderedChapter_InTurns(benchmark::State& state) {
  renderStatesInTurns(state, renderedChapter(), 100);
}

// ---- The take filter and select-all of a 2,000-take chapter

// Every take's title holds the query and the narrator speaks every take: all 2,000 match.
const char* const filterQuery = "harbour";
const vb::StudioModel::CastFilter filterCast{{"NARRATOR", "Ada"}, {}, false, false};

std::size_t matchDirectly(vb::NativeEngine& engine) {
  std::vector<vb::Take> matched = vb::filterTakes(engine, longChapterID, filterQuery);
  const auto linked = vb::linkedTakeIDs(engine, longChapterID, filterCast.assets(), false, false);
  const std::set<std::string> ids(linked.begin(), linked.end());
  std::erase_if(matched, [&](const vb::Take& take) { return !ids.count(take.id); });
  std::vector<std::string> kept;
  for (const auto& take : matched) kept.push_back(take.id);
  auto opening = vb::takeKeyframes(engine, longChapterID, kept);
  auto closing = vb::takeEndKeyframes(engine, longChapterID, kept);
  benchmark::DoNotOptimize(opening);
  benchmark::DoNotOptimize(closing);
  return matched.size();
}

void BM_TakeFilter_InTurns(benchmark::State& state) {
  LongChapter& shared = longChapter();
  vb::StudioModel& model = *shared.studio->model;
  auto& takes = model.takeActions();
  auto engine = shared.studio->engine();
  takes.setTakeFilter(filterQuery);
  takes.setCastFilter(filterCast);
  Pair pair;
  for (auto _ : state) {
    // The model applies a new answer every time.
    model.setFilteredTakes(std::nullopt);
    const double start = wallSeconds(), startCPU = processSeconds();
    const std::size_t direct = matchDirectly(*engine);
    const double read = wallSeconds(), readCPU = processSeconds();
    finish(takes.applyTakeFilter());
    const double applied = wallSeconds(), appliedCPU = processSeconds();
    pair.engine += read - start;
    pair.engineCPU += readCPU - startCPU;
    pair.model += applied - read;
    pair.modelCPU += appliedCPU - readCPU;
    state.SetIterationTime(applied - read);
    if (!model.filteredTakes() || model.filteredTakes()->size() != direct || direct != 2000 ||
        model.filteredKeyframes().size() != direct || model.error()) {
      state.SkipWithError("the filter was not applied");
    }
  }
  reportPair(state, pair);
}

// Manual time is the main thread's CPU time of one select-all over the whole chapter.
void BM_SelectAllTakes_MainThread(benchmark::State& state) {
  LongChapter& shared = longChapter();
  vb::StudioModel& model = *shared.studio->model;
  auto& takes = model.takeActions();
  takes.setTakeFilter("");
  takes.setCastFilter(std::nullopt);
  finish(takes.applyTakeFilter());
  double longest = 0;
  for (auto _ : state) {
    takes.setSelectedTakeIDs({});
    const double before = mainThreadSeconds();
    finish(takes.selectAllTakes());
    const double spent = mainThreadSeconds() - before;
    state.SetIterationTime(spent);
    longest = std::max(longest, spent);
    if (model.selectedTakeIDs().size() != 2000) state.SkipWithError("not every take was selected");
  }
  state.counters["main_ms_max"] = longest * 1e3;
}

BENCHMARK(BM_TakeWindow_EngineAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeWindow_ThroughTheModel)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeWindow_InTurns)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RequestStorm_1000Over20Windows)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ChapterReload_EngineAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChapterReload_ThroughTheModel)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChapterReload_InTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScriptProgressReload_InTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DownloadVideo512MB_InTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderStates_InTurns)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderStates_RenderedChapter_InTurns)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeFilter_InTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SelectAllTakes_MainThread)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The studio keeps its settings and logs in the XDG folders: a private set for this run.
  std::string home = (std::filesystem::temp_directory_path() / "vb-studio-bench-home-XXXXXX").string();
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
    // The studios stop their engines through the event loop, so they go while it still exists.
    longShared.reset();
    renderedShared.reset();
    manyShared.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}

// The timeline track's take strip: one frame is laying out the page of 50 clips and painting
// the visible part of the strip (1,280 points of it) with every keyframe already decoded, at
// zoom 1 and at zoom 12, offscreen. Each frame should stay under 16 ms, and within 4 times the
// baseline of painting 50 plain rectangles with their titles through QPainter (`ratio`, both
// taken in turns within one run).
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>

#include "ChapterLibrary.hpp"
#include "Vellumbright/NativeTimeline/FakeTimelinePlayer.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace {

using vb::bench::longChapterID;

constexpr int visibleWidth = 1280;

void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The page at 1,000 of the chapter of 2,000 takes, each with its keyframe decoded to a picture.
struct TrackPage {
  vb::bench::TempLibrary library{"vb-track-bench"};
  std::shared_ptr<vb::NativeEngine> engine;
  QThreadPool pool;
  vb::TakeThumbnailDecoder decoder{[](const std::filesystem::path&, int size) -> std::optional<QImage> {
    QImage image(size, size * 9 / 16, QImage::Format_RGB32);
    image.fill(QColor(60, 110, 170));
    return image;
  }};
  vb::TimelineViewState state;
  std::unique_ptr<vb::NativeTimelineModel> model;
  std::unique_ptr<vb::TimelineStrip> strip;
  QImage frame{visibleWidth, vb::TimelineStrip::playheadHeight, QImage::Format_ARGB32_Premultiplied};

  TrackPage() {
    vb::bench::storeLongChapter(*library.engine, library.root);
    library.release();
    engine = std::make_shared<vb::NativeEngine>("vellumbright_desktop", library.root);
    engine->connect();
    pool.setMaxThreadCount(2);
    vb::TimelineEnvironment environment;
    environment.player = std::make_unique<vb::test::FakeTimelinePlayer>();
    environment.timers = std::make_shared<vb::ManualSessionTimers>();
    environment.pool = &pool;
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 4.0; };
    model = std::make_unique<vb::NativeTimelineModel>(engine, longChapterID, "Harbour", std::move(environment));
    auto done = std::make_shared<bool>(false);
    markDone(model->load(1000, std::nullopt), done);
    runUntil([&] { return *done; });
    strip = std::make_unique<vb::TimelineStrip>(*model, state, nullptr, &decoder);
    strip->setContentWidth(visibleWidth);
    runUntil([&] { return strip->thumbnailsReady(); });
  }
  ~TrackPage() {
    strip.reset();
    model->close();
    pool.waitForDone();
    QCoreApplication::processEvents();
    model.reset();
    engine->close();
  }

  // Lays the page out again at the zoom and paints what a 1,280-point view shows of it.
  void paintStrip(double zoom) {
    // A width a hair apart from the last one, so every frame lays the clips out anew.
    static bool toggle = false;
    toggle = !toggle;
    strip->setContentWidth(vb::TimelineTrackLayout::contentWidth(visibleWidth, zoom) + (toggle ? 0.25 : 0));
    frame.fill(Qt::transparent);
    strip->render(&frame, QPoint(), QRegion(0, 0, visibleWidth, vb::TimelineStrip::playheadHeight));
  }

  // The baseline: 50 plain rectangles with their titles.
  void paintBaseline() {
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    const double width = static_cast<double>(visibleWidth) / 50;
    for (int i = 0; i < 50; ++i) {
      const QRectF rect(i * width, 40, width, 105);
      painter.fillRect(rect, QColor(128, 128, 128, 26));
      painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop,
                       QString::fromStdString(model->items()[static_cast<std::size_t>(i)].take.title));
    }
  }
};

std::unique_ptr<TrackPage> shared;

TrackPage& page() {
  if (!shared) shared = std::make_unique<TrackPage>();
  return *shared;
}

void BM_TimelineStripFrame(benchmark::State& state) {
  TrackPage& p = page();
  const double zoom = static_cast<double>(state.range(0));
  double strip = 0, baseline = 0, worst = 0;
  for (auto _ : state) {
    const double start = wallSeconds();
    p.paintStrip(zoom);
    const double painted = wallSeconds();
    p.paintBaseline();
    const double plain = wallSeconds();
    strip += painted - start;
    baseline += plain - painted;
    worst = std::max(worst, painted - start);
    state.SetIterationTime(painted - start);
  }
  if (p.model->items().size() != 50 || p.strip->clips().size() != 50) state.SkipWithError("short page");
  const double n = static_cast<double>(state.iterations());
  state.counters["strip_us"] = strip * 1e6 / n;
  state.counters["baseline_us"] = baseline * 1e6 / n;
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["ratio"] = baseline > 0 ? strip / baseline : 0;
}

}  // namespace

BENCHMARK(BM_TimelineStripFrame)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "vb-track-bench-home-XXXXXX").string();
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

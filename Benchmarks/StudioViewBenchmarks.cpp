// The render review's bookkeeping: applying the 2,000 previews of one review pass (keying them
// by take, finding the failing takes, building the footer's line) against a plain copy of the same
// previews into a map, which it should stay within 3 times of and under 16 ms; and hashing the
// review key of 2,000 items, under 1 ms.
//
// The studio's pictures: 50 keyframe PNGs of 1920 x 1080 decoded to at most 900 px through the
// thumbnail decoder, against libvips' own `vipsthumbnail -s 900x900` on the same files in the
// same run; the decoder should stay within 1.5 times of it.
//
// The main window's take cards: a 2,000-take chapter with its window of 96 takes shown as live
// cards; one model change (a take toggled in the render selection) handed to every card, under
// 16 ms (one frame).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <vector>

// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include <vips/vips8>

#include <QApplication>
#include <QImage>
#include <QGridLayout>
#include <QObject>
#include <QScrollArea>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/TakeCardBuilder.hpp"
#include "Vellumbright/RenderViews/RenderReviewRules.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

constexpr int keyframes = 50;

// Keyframe-like pictures: smooth gradients with some detail, each one different.
const std::vector<std::filesystem::path>& files() {
  static vb::test::TempDir folder;
  static const std::vector<std::filesystem::path> made = [] {
    std::vector<std::filesystem::path> paths;
    if (VIPS_INIT("vellumbright-benchmarks") != 0) return paths;
    for (int i = 0; i < keyframes; ++i) {
      const vips::VImage xyz = vips::VImage::xyz(1920, 1080);
      const vips::VImage red = (xyz[0] * (0.1 + i * 0.002)) % 256;
      const vips::VImage green = (xyz[1] * 0.2 + i * 3) % 256;
      const vips::VImage blue = ((xyz[0] + xyz[1]) % 97) * 2;
      const auto path = folder.path() / ("keyframe-" + std::to_string(i) + ".png");
      red.bandjoin({green, blue}).cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
      paths.push_back(path);
    }
    return paths;
  }();
  return made;
}

vb::test::TempDir& home() {
  static vb::test::TempDir folder;
  return folder;
}

// The take cards are widgets: one widget application, offscreen, serves every benchmark here.
QApplication& application() {
  static QApplication* app = [] {
    // Settings and library folders of this run stay in a temporary home.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      setenv(name, (home().path() / name).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "StudioViewBenchmarks";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void BM_DecoderThumbnails(benchmark::State& state) {
  application();
  const auto& paths = files();
  vb::TakeThumbnailDecoder decoder;
  QObject receiver;
  for (auto _ : state) {
    int done = 0;
    int decoded = 0;
    for (const auto& path : paths) {
      decoder.image(path, 900, &receiver, [&](std::optional<QImage> picture) {
        ++done;
        if (picture && picture->width() == 900) ++decoded;
      });
    }
    while (done < keyframes) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (decoded != keyframes) state.SkipWithError("a keyframe was not decoded to 900 px");
  }
}
BENCHMARK(BM_DecoderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: libvips' own thumbnail program on the same files, with its usual JPEG output.
void BM_VipsThumbnailProgram(benchmark::State& state) {
  const auto& paths = files();
  vb::test::TempDir out;
  std::vector<std::string> arguments{"vipsthumbnail", "-s", "900x900", "-o", (out.path() / "tn_%s.jpg").string()};
  for (const auto& path : paths) arguments.push_back(path.string());
  for (auto _ : state) vb::test::runProgram(arguments);
}
BENCHMARK(BM_VipsThumbnailProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int reviewedTakes = 2000;

// Previews as a pass brings them back: prompts, numbered pictures and subjects; every tenth fails.
const std::vector<vb::NativeRenderPreview>& reviewPreviews() {
  static const std::vector<vb::NativeRenderPreview> made = [] {
    std::vector<vb::NativeRenderPreview> all;
    for (int i = 0; i < reviewedTakes; ++i) {
      vb::NativeRenderPreview preview;
      preview.takeID = "take-" + std::to_string(i);
      preview.number = i + 1;
      preview.title = "Take " + std::to_string(i + 1) + " on the quarter-deck";
      preview.workflow = "i2v";
      preview.prompt = std::string(600, 'p') + std::to_string(i);
      for (int r = 0; r < 3; ++r) {
        preview.references.emplace_back("ref-" + std::to_string(r), "character", "Ahab " + std::to_string(r),
                                        std::filesystem::path("/library/media/ahab-" + std::to_string(r) + ".png"));
      }
      preview.subjects = preview.references;
      preview.selectedSubjectIDs = {"ref-0", "ref-1", "ref-2"};
      if (i % 10 == 0) preview.error = "Take " + std::to_string(i + 1) + " has no keyframe.";
      all.push_back(std::move(preview));
    }
    return all;
  }();
  return made;
}

std::vector<vb::NativeRenderItem> reviewItems() {
  std::vector<vb::NativeRenderItem> items;
  for (int i = 0; i < reviewedTakes; ++i) {
    vb::NativeRenderItem item("take-" + std::to_string(i));
    item.prompt = std::string(200, 'q');
    item.subjectReferenceIDs = std::vector<std::string>{"ref-0", "ref-2"};
    items.push_back(std::move(item));
  }
  return items;
}

void BM_RenderReviewApply(benchmark::State& state) {
  const auto items = reviewItems();
  std::map<std::string, vb::NativeRenderPreview> previews;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vb::NativeRenderPreview> returned = reviewPreviews();
    state.ResumeTiming();
    vb::RenderReviewRules::keyPreviews(previews, std::move(returned));
    const auto failing = vb::RenderReviewRules::failing(items, previews);
    vb::RenderReviewRules::FooterState footer;
    footer.items = items.size();
    footer.effective = "group:Farm";
    auto status = vb::RenderReviewRules::status(footer, failing);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_RenderReviewApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The reference: the same previews copied into a map by take id, nothing else.
void BM_RenderReviewPlainCopy(benchmark::State& state) {
  const auto& all = reviewPreviews();
  for (auto _ : state) {
    std::map<std::string, vb::NativeRenderPreview> copied;
    for (const auto& preview : all) copied[preview.takeID] = preview;
    benchmark::DoNotOptimize(copied);
  }
}
BENCHMARK(BM_RenderReviewPlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_RenderReviewKeyHash(benchmark::State& state) {
  const vb::RenderReviewKey key{reviewItems(), {}};
  for (auto _ : state) benchmark::DoNotOptimize(vb::RenderReviewKeyHash()(key));
}
BENCHMARK(BM_RenderReviewKeyHash)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

constexpr int chapterTakes = 2000;

void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

QCoro::Task<> markDone(QCoro::Task<> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// A started studio with a 2,000-take chapter selected and its first window of takes loaded.
vb::StudioModel& studio() {
  static vb::StudioModel* made = [] {
    application();
    vb::StudioEnvironment environment;
    environment.timers = std::make_shared<vb::ManualSessionTimers>();
    environment.defaultMediaDirectory = [] { return (home().path() / "NativeLibrary").string(); };
    auto* model = new vb::StudioModel(environment);
    model->session().start("vellumbright_desktop");
    runUntil([&] { return model->isConnected() || model->session().status() == "Connection failed"; });
    if (!model->isConnected()) throw std::runtime_error("the benchmark library could not be opened");
    vb::save(*model->session().engine(), vb::test::chapterDocument(vb::test::chapterA, chapterTakes), 0);
    bool listed = false;
    markDone(model->session().refresh(), &listed);
    runUntil([&] { return listed; });
    model->setSelectedChapterID(std::string(vb::test::chapterA));
    bool loaded = false;
    markDone(model->loadTakes(), &loaded);
    runUntil([&] { return loaded; });
    return model;
  }();
  return *made;
}

void BM_TakeCardsFollowOneChange(benchmark::State& state) {
  vb::StudioModel& model = studio();
  if (model.totalTakes() != chapterTakes) {
    state.SkipWithError("the chapter does not hold 2,000 takes");
    return;
  }
  vb::MainWindowState windowState;
  vb::TakeCardBuilder builder(model, windowState);
  // As a grid shows them: three columns in a scrolled window, the first rows in view.
  QScrollArea window;
  window.resize(1400, 900);
  window.setWidgetResizable(true);
  auto* grid = new QWidget;
  auto* layout = new QGridLayout(grid);
  std::vector<vb::TakeCard*> cards;
  for (const auto& take : model.takes()) {
    const auto image = model.takeKeyframes().find(take.id);
    auto* card = builder.takeCard(
        take, image == model.takeKeyframes().end() ? std::nullopt : std::optional(image->second), grid);
    const int index = static_cast<int>(cards.size());
    layout->addWidget(card, index / 3, index % 3, Qt::AlignTop);
    cards.push_back(card);
  }
  window.setWidget(grid);
  if (builder.liveCards() != 96) {
    state.SkipWithError("the take window does not show 96 cards");
    return;
  }
  window.show();
  QCoreApplication::processEvents();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = model.takes()[i++ % model.takes().size()].id;
    model.takeActions().toggleTakeSelection(id);
    builder.refresh();
    // The change's own posted work (the builder's coalesced pass, the relayout and repaint of
    // the cards in view) is part of the frame.
    QCoreApplication::processEvents();
  }
  if (!cards.front()->isVisible()) state.SkipWithError("the cards were not shown");
}
BENCHMARK(BM_TakeCardsFollowOneChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();

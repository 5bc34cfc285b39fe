// The take trash sheet opened on a chapter with 500 trashed takes: the sheet built, shown, its
// list read and the rows in view drawn (offscreen), against reading the same trash alone
// (`trashedTakes`) in the same run. What the sheet adds to the read should stay under 50 ms.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QPixmap>
#include <benchmark/benchmark.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/RenderViews/TakeTrashSheet.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace {

constexpr int trashed = 500;

vb::test::TempDir& home() {
  static vb::test::TempDir folder;
  return folder;
}

QApplication& application() {
  static QApplication* app = [] {
    // Settings and library folders of this run stay in a temporary home.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      setenv(name, (home().path() / name).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "TakeToolbarBenchmarks";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A started studio with chapter A selected: 510 takes, 500 of them in the trash.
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
    auto engine = model->session().engine();
    vb::save(*engine, vb::test::chapterDocument(vb::test::chapterA, trashed + 10), 0);
    std::vector<std::string> ids;
    for (int i = 0; i < trashed; ++i) ids.push_back("take-" + std::to_string(i));
    if (vb::deleteTakes(*engine, vb::test::chapterA, ids) != trashed) throw std::runtime_error("the takes were not trashed");
    model->setSelectedChapterID(std::string(vb::test::chapterA));
    return model;
  }();
  return *made;
}

void BM_TrashedTakesAlone(benchmark::State& state) {
  auto engine = studio().session().engine();
  for (auto _ : state) {
    const auto listed = vb::trashedTakes(*engine, vb::test::chapterA);
    if (listed.size() != trashed) state.SkipWithError("the trash does not hold 500 takes");
    benchmark::DoNotOptimize(listed.data());
  }
}
BENCHMARK(BM_TrashedTakesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrashSheetShowingTheList(benchmark::State& state) {
  auto& model = studio();
  for (auto _ : state) {
    vb::TakeTrashSheet sheet(model);
    sheet.show();
    runUntil([&] { return !sheet.loading(); });
    if (sheet.takes().size() != trashed) state.SkipWithError("the sheet does not list 500 takes");
    const QPixmap drawn = sheet.grab();
    benchmark::DoNotOptimize(drawn.cacheKey());
  }
}
BENCHMARK(BM_TrashSheetShowingTheList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

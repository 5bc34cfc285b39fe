// One keystroke in the new-chapter form's text editor: the typed text stored, its characters
// counted for the counter, and the Create Chapter rule read again, with 150,000 typed characters
// and a 1,048,575-byte text file chosen. The budget is one frame (16 ms) and at most twice the
// cost of counting the same text's user-perceived characters alone (the baseline, same run).
// The form is a script chapter on a started engine with a current dialog track, so the rule
// walks all its steps, the chosen file's `narrationText` included, as it does at its slowest.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "Platform/Text.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

namespace {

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
    static char name[] = "NewChapterFormBenchmark";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Prose of exactly `characters` characters.
std::string prose(std::size_t characters) {
  const std::string words = "The tide came in over the salt road, and the carts waited on the dunes. ";
  std::string text;
  while (text.size() < characters) text += words;
  text.resize(characters);
  return text;
}

std::filesystem::path textFile() {
  const auto file = home().path() / "chapter.txt";
  if (!std::filesystem::exists(file)) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    const std::string text = prose(1'048'575);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  return file;
}

void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void BM_KeystrokeRecomputation(benchmark::State& state) {
  application();
  vb::StudioEnvironment environment;
  environment.timers = std::make_shared<vb::ManualSessionTimers>();
  environment.defaultMediaDirectory = [] { return (home().path() / "NativeLibrary").string(); };
  vb::StudioModel studio(environment);
  studio.session().start("vellumbright_desktop");
  runUntil([&] { return studio.isConnected() || studio.session().status() == "Connection failed"; });
  if (!studio.isConnected()) throw std::runtime_error("the benchmark library could not be opened");
  {
    vb::NewChapterForm form(studio, std::nullopt, [](std::filesystem::path) -> QCoro::Task<std::optional<double>> {
      co_return std::nullopt;
    });
    form.appear();
    form.setBookTitle("The Salt Road");
    const auto trackFile = home().path() / "track.wav";
    if (std::FILE* out = std::fopen(trackFile.c_str(), "wb")) std::fclose(out);
    const std::string dialog = "MARA: (quietly) The tide is turning.\nJONAH: Then we sail.";
    vb::NativeScriptPerformance track;
    track.file = trackFile;
    track.voice = form.dialogVoice();
    double at = 0;
    for (const auto& line : vb::NativeScriptMode::dialogLines(dialog)) {
      track.cues.push_back({at, at + 1, line});
      at += 1;
    }
    form.setScriptDialog(dialog);
    form.trackReady(track);
    form.setChapterType("script");
    form.setTextFile(textFile());
    if (!form.canCreate()) throw std::runtime_error("the benchmark form does not pass every rule");
    const std::string typed[2] = {prose(150'000), prose(149'999)};
    std::size_t turn = 0;
    for (auto _ : state) {
      form.setText(typed[turn++ % 2]);
      benchmark::DoNotOptimize(form.canCreate());
      benchmark::DoNotOptimize(vb::NewChapterForm::counterText(form.textCount()));
    }
  }
  studio.session().stop();
  runUntil([&] { return !studio.isRunning(); });
}
BENCHMARK(BM_KeystrokeRecomputation)->Unit(benchmark::kMillisecond);

void BM_CountingTheTextAlone(benchmark::State& state) {
  const std::string typed[2] = {prose(150'000), prose(149'999)};
  std::size_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vb::platform::Text::graphemeCount(typed[turn++ % 2]));
}
BENCHMARK(BM_CountingTheTextAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

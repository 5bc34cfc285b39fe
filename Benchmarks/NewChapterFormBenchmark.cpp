// One keystroke in the new-chapter form's text editor: the typed text stored, its characters
// counted for the counter, and the Create Chapter rule read again, with 150,000 typed characters
// and a 1,048,575-byte text file chosen. The budget is one frame (16 ms) and at most twice the
// cost of counting the same text's user-perceived characters alone (the baseline, same run).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "Platform/Text.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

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

void BM_KeystrokeRecomputation(benchmark::State& state) {
  application();
  vb::StudioModel studio;
  vb::NewChapterForm form(studio, std::nullopt, [](std::filesystem::path) -> QCoro::Task<std::optional<double>> {
    co_return std::nullopt;
  });
  form.setTextFile(textFile());
  const std::string typed[2] = {prose(150'000), prose(149'999)};
  std::size_t turn = 0;
  for (auto _ : state) {
    form.setText(typed[turn++ % 2]);
    benchmark::DoNotOptimize(form.canCreate());
    benchmark::DoNotOptimize(vb::NewChapterForm::counterText(form.textCount()));
  }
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

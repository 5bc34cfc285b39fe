// The book page rebuilt for a book of 500 chapters in a library of 2,000: the page's chapters
// derived again from the library's, the list given its new chapters, and the window's next
// layout and paint. The budget is 50 ms and at most four times the cost of filling a QListWidget
// of the same size with 500 plain items the same way (the baseline, same run).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QListWidget>
#include <QSignalBlocker>
#include <benchmark/benchmark.h>

#include "Platform/Text.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/BookViews/BookPage.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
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
    static char name[] = "BookPageBenchmark";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

constexpr int bookChapters = 500;
constexpr int libraryChapters = 2000;
const char* const bookID = "4a1c8e2e-0000-4000-8000-000000000500";

// The library's chapters as the engine lists them: 500 in the measured book, the rest in fifteen
// other books, sorted by name with the localized order. `revision` renames the book's first
// chapter, so that two revisions differ where the page shows them.
std::vector<vb::Chapter> library(int revision) {
  std::vector<vb::Chapter> chapters;
  chapters.reserve(libraryChapters);
  for (int i = 0; i < libraryChapters; ++i) {
    const bool mine = i < bookChapters;
    const std::string book = mine ? bookID : "other-book-" + std::to_string(i % 15);
    std::string name = "Chapter " + std::to_string(mine ? i + 1 : i / 15 + 1);
    if (mine && i == 0 && revision % 2) name += " (revised)";
    chapters.emplace_back("chapter-" + std::to_string(i), book, mine ? "The Salt Road" : "Book " + std::to_string(i % 15),
                          name, i % 40, i % 3 ? "complete" : "Ready to generate your chapter script.");
  }
  const vb::platform::LocalizedOrder order;
  std::stable_sort(chapters.begin(), chapters.end(),
                   [&](const vb::Chapter& a, const vb::Chapter& b) { return order(a.chapter, b.chapter); });
  return chapters;
}

void BM_BookPageRebuild(benchmark::State& state) {
  application();
  vb::StudioEnvironment environment;
  environment.timers = std::make_shared<vb::ManualSessionTimers>();
  environment.defaultMediaDirectory = [] { return (home().path() / "NativeLibrary").string(); };
  vb::StudioModel studio(environment);
  const std::vector<vb::Chapter> revisions[2] = {library(0), library(1)};
  studio.setChapters(revisions[0]);
  vb::BookPage page(studio, vb::Book(bookID, "The Salt Road", bookChapters));
  page.resize(900, 800);
  page.show();
  QCoreApplication::processEvents();
  if (page.list()->chapters().size() != static_cast<std::size_t>(bookChapters)) {
    state.SkipWithError("the page does not list the book's chapters");
    return;
  }
  int turn = 1;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The model takes the new lists unobserved: what is measured is the page's own rebuild.
      const QSignalBlocker quiet(&studio);
      studio.setChapters(revisions[turn++ % 2]);
    }
    state.ResumeTiming();
    page.reload();
    QCoreApplication::processEvents();
  }
  benchmark::DoNotOptimize(page.list()->rows().size());
}
BENCHMARK(BM_BookPageRebuild)->Unit(benchmark::kMillisecond);

void BM_FillingAListWidget(benchmark::State& state) {
  application();
  QListWidget list;
  list.resize(900, 800);
  list.show();
  QCoreApplication::processEvents();
  std::vector<QString> names[2];
  for (int revision = 0; revision < 2; ++revision) {
    for (int i = 0; i < bookChapters; ++i) {
      names[revision].push_back(QString("Chapter %1%2").arg(i + 1).arg(revision && i == 0 ? " (revised)" : ""));
    }
  }
  int turn = 1;
  for (auto _ : state) {
    list.clear();
    for (const auto& name : names[turn % 2]) list.addItem(name);
    ++turn;
    QCoreApplication::processEvents();
  }
  benchmark::DoNotOptimize(list.count());
}
BENCHMARK(BM_FillingAListWidget)->Unit(benchmark::kMillisecond);

// For comparison, what choosing the book costs: the window builds a new page and shows it.
void BM_BookPageFirstShown(benchmark::State& state) {
  application();
  vb::StudioEnvironment environment;
  environment.timers = std::make_shared<vb::ManualSessionTimers>();
  environment.defaultMediaDirectory = [] { return (home().path() / "NativeLibrary").string(); };
  vb::StudioModel studio(environment);
  studio.setChapters(library(0));
  for (auto _ : state) {
    vb::BookPage page(studio, vb::Book(bookID, "The Salt Road", bookChapters));
    page.resize(900, 800);
    page.show();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(page.list()->rows().size());
  }
}
BENCHMARK(BM_BookPageFirstShown)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

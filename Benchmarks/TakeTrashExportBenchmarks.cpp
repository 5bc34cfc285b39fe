// Two take tools against the floor of the same file and store work done by hand:
//  - exporting the render plans of 200 takes, each with a 5 MB keyframe picture and a 10-second
//    clip, against plain copies of the same files (should stay under 1.5 times);
//  - deleting one trashed take for good from a 5 MB chapter, against loading and saving that
//    chapter once (should stay under 3 times).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderExport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace {

const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
constexpr int exportTakes = 200;

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;

  explicit Library(const std::string& name) {
    root = std::filesystem::temp_directory_path() / fmt::format("vb-{}-bench-{}", name, ::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / chapterID / "media");
    vb::NativeEngineOptions options;
    options.now = [] { return 1'800'000'000.0; };
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root, options);
    engine->connect();
  }
  ~Library() {
    engine->close();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path media() const { return root / chapterID / "media"; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(media() / name, std::ios::binary) << bytes;
  }
};

nlohmann::json take(int n) {
  return {{"id", fmt::format("take-{}", n)}, {"number", n}, {"title", "Harbour"}, {"role", "NARRATOR"},
          {"mode", "VOICE_OVER"}, {"start", n * 4.0}, {"end", n * 4.0 + 3.5}, {"text", std::string(400, 't')},
          {"clip", fmt::format("clip-{}.wav", n)}, {"keyframeId", fmt::format("key-{}", n)},
          {"videoPrompt", std::string(1'000, 'p')}};
}

// 200 takes, each with its own 5 MB keyframe and 10-second clip (16-bit mono at 48 kHz).
struct ExportLibrary : Library {
  ExportLibrary() : Library("export") {
    const std::string picture(5 * 1024 * 1024, 'k');
    const std::string clip(960'000, 'a');
    nlohmann::json shots = nlohmann::json::array();
    nlohmann::json keyframes = nlohmann::json::array();
    for (int n = 1; n <= exportTakes; ++n) {
      write(fmt::format("key-{}.png", n), picture);
      write(fmt::format("clip-{}.wav", n), clip);
      shots.push_back(take(n));
      keyframes.push_back({{"id", fmt::format("key-{}", n)}, {"shotId", fmt::format("take-{}", n)},
                           {"file", fmt::format("key-{}.png", n)}});
    }
    vb::save(*engine, {{"_id", chapterID}, {"title", "Bench"}, {"chapter", "One"}, {"shots", shots},
                       {"keyframes", keyframes}},
             0);
  }
};

void ExportRenders(benchmark::State& state) {
  ExportLibrary library;
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "b1";
  server.address = "http://b1.local:8189";
  configuration.servers = {server};
  configuration.active = "server:b1";
  std::vector<vb::NativeRenderItem> items;
  for (int n = 1; n <= exportTakes; ++n) items.emplace_back(fmt::format("take-{}", n));
  const auto out = library.root / "out";
  for (auto _ : state) {
    auto result = vb::exportRenders(*library.engine, chapterID, items, {}, "server:b1", configuration, out);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
}

void CopyTheSameFiles(benchmark::State& state) {
  ExportLibrary library;
  const auto out = library.root / "out";
  for (auto _ : state) {
    for (int n = 1; n <= exportTakes; ++n) {
      const auto folder = out / fmt::format("take-{}", n);
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(library.media() / fmt::format("key-{}.png", n), folder / "Opening keyframe.png");
      std::filesystem::copy_file(library.media() / fmt::format("clip-{}.wav", n), folder / "Take audio.wav");
    }
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
}

// A chapter of about 5 MB: 2,000 takes with their keyframes and renders.
struct TrashLibrary : Library {
  TrashLibrary() : Library("trash") {
    nlohmann::json shots = nlohmann::json::array();
    nlohmann::json keyframes = nlohmann::json::array();
    nlohmann::json renders = nlohmann::json::array();
    for (int n = 1; n <= 2'000; ++n) {
      shots.push_back(take(n));
      keyframes.push_back({{"id", fmt::format("key-{}", n)}, {"shotId", fmt::format("take-{}", n)},
                           {"file", fmt::format("key-{}.png", n)}, {"prompt", std::string(600, 'k')}});
      renders.push_back({{"id", fmt::format("render-{}", n)}, {"shotId", fmt::format("take-{}", n)},
                         {"status", "completed"}, {"file", fmt::format("render-{}.mp4", n)}});
    }
    vb::save(*engine, {{"_id", chapterID}, {"title", "Bench"}, {"chapter", "One"}, {"shots", shots},
                       {"keyframes", keyframes}, {"renderJobs", renders}},
             0);
    write("key-1.png", "k");
    write("render-1.mp4", "r");
  }
};

void FlushOneTake(benchmark::State& state) {
  TrashLibrary library;
  for (auto _ : state) {
    state.PauseTiming();
    vb::deleteTakes(*library.engine, chapterID, {"take-1"});
    state.ResumeTiming();
    auto flushed = vb::flushTakes(*library.engine, chapterID, std::vector<std::string>{"take-1"});
    benchmark::DoNotOptimize(flushed);
    state.PauseTiming();
    // Put the take and its files back for the next round.
    auto loaded = vb::load(*library.engine, chapterID);
    loaded.project["shots"].insert(loaded.project["shots"].begin(), take(1));
    loaded.project["keyframes"].push_back({{"id", "key-1"}, {"shotId", "take-1"}, {"file", "key-1.png"}});
    loaded.project["renderJobs"].push_back(
        {{"id", "render-1"}, {"shotId", "take-1"}, {"status", "completed"}, {"file", "render-1.mp4"}});
    vb::save(*library.engine, loaded.project, loaded.revision);
    library.write("key-1.png", "k");
    library.write("render-1.mp4", "r");
    state.ResumeTiming();
  }
}

void LoadAndSave(benchmark::State& state) {
  TrashLibrary library;
  for (auto _ : state) {
    auto loaded = vb::load(*library.engine, chapterID);
    vb::save(*library.engine, loaded.project, loaded.revision);
  }
}

BENCHMARK(ExportRenders)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CopyTheSameFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FlushOneTake)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(LoadAndSave)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

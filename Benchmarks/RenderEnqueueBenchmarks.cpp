// Enqueueing 2,000 takes with 3,000-character prompts against the floor of the same work done
// by hand: copying the 2,000 clips and one raw insert of the same job bodies. Enqueueing holds
// the engine throughout, so it should stay under 5 times that floor (and far under 10 s).
#include <cstdio>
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
#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

constexpr int takes = 2'000;
const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  int drawn = 0;

  Library() {
    root = std::filesystem::temp_directory_path() / fmt::format("vb-enqueue-bench-{}", ::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / chapterID / "media");
    vb::NativeEngineOptions options;
    options.now = [] { return 1'800'000'000.0; };
    options.uuid = [this] { return fmt::format("0A1B2C3D-0000-4000-8000-{:012}", ++drawn); };
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root, options);
    engine->connect();
    nlohmann::json shots = nlohmann::json::array();
    const std::string clip(96'000, 'a');
    for (int n = 1; n <= takes; ++n) {
      const std::string name = fmt::format("clip-{}.wav", n);
      std::ofstream(root / chapterID / "media" / name, std::ios::binary) << clip;
      shots.push_back({{"id", fmt::format("take-{}", n)}, {"number", n}, {"title", "Harbour"}, {"role", "NARRATOR"},
                       {"mode", "VOICE_OVER"}, {"start", 0}, {"end", 4}, {"text", "Line."}, {"clip", name},
                       {"videoPrompt", std::string(3'000, 'p')}});
    }
    vb::save(*engine, {{"_id", chapterID}, {"title", "Bench"}, {"chapter", "One"}, {"shots", shots},
                       {"keyframes", nlohmann::json::array()}},
             0);
  }
  ~Library() {
    engine->close();
    std::filesystem::remove_all(root);
  }
  void clear() {
    engine->command({{"delete", "native_render_jobs"}, {"deletes", {{{"q", nlohmann::json::object()}, {"limit", 0}}}}});
    for (const auto& entry : std::filesystem::directory_iterator(root / chapterID / "media"))
      if (entry.path().filename().string().starts_with("render-")) std::filesystem::remove(entry.path());
  }
};

void EnqueueRenders(benchmark::State& state) {
  Library library;
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "b1";
  server.address = "http://b1.local:8189";
  configuration.servers = {server};
  configuration.active = "server:b1";
  std::vector<vb::NativeRenderItem> items;
  for (int n = 1; n <= takes; ++n) items.emplace_back(fmt::format("take-{}", n));
  for (auto _ : state) {
    auto ids = vb::enqueueRenders(*library.engine, chapterID, items, {}, "server:b1", configuration);
    benchmark::DoNotOptimize(ids);
    state.PauseTiming();
    library.clear();
    state.ResumeTiming();
  }
}

void CopyAndRawInsert(benchmark::State& state) {
  Library library;
  nlohmann::json documents = nlohmann::json::array();
  for (int n = 1; n <= takes; ++n)
    documents.push_back({{"_id", fmt::format("raw-{}", n)}, {"kind", "render"}, {"chapter", chapterID},
                         {"plan", {{"prompt", std::string(3'000, 'p')}, {"sourceClip", "x.wav"}}}});
  const auto media = library.root / chapterID / "media";
  for (auto _ : state) {
    for (int n = 1; n <= takes; ++n)
      std::filesystem::copy_file(media / fmt::format("clip-{}.wav", n), media / fmt::format("render-{}.wav", n));
    library.engine->command({{"insert", "native_render_jobs"}, {"documents", documents}});
    state.PauseTiming();
    library.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(EnqueueRenders)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CopyAndRawInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

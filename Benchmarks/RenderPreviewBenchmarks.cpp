// The render review of a whole chapter of 2,000 takes (one renderPreview call of 2,000 requests,
// from a stored library) against the 2,000 plan calls of the same takes alone, with the chapter
// indexed once. Every take links 3 character sheets, has 3 keyframe versions and a 1,000-character
// prompt; half are spoken. The review should stay under 3 times the plans: it loads the chapter
// once per call and finds each take, its keyframes and its framing through one index, so a
// review that loads or walks the chapter per request grows with the chapter and fails that.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"

namespace {

using vb::Document;

constexpr int takes = 2'000;
const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
const char* const cast[] = {"Anna Berg", "Ben Hale", "Cara Mills", "Dan Ortiz", "Eve Stone", "Finn Walsh"};

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  std::vector<vb::NativeRenderItem> items;

  Library() {
    root = std::filesystem::temp_directory_path() / fmt::format("vb-preview-bench-{}", ::getpid());
    std::filesystem::remove_all(root);
    const auto media = root / chapterID / "media";
    std::filesystem::create_directories(media);
    const auto touch = [&](const std::string& name) { std::ofstream(media / name, std::ios::binary) << "png"; };
    vb::NativeEngineOptions options;
    options.now = [] { return 1'800'000'000.0; };
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root, options);
    engine->connect();

    Document references = Document::array();
    for (int i = 0; i < 6; ++i) {
      references.push_back({{"id", fmt::format("char-{}", i)}, {"kind", "character"}, {"name", cast[i]},
                            {"file", fmt::format("char-{}.png", i)}});
      touch(fmt::format("char-{}.png", i));
    }
    for (int i = 0; i < 2; ++i) {
      references.push_back({{"id", fmt::format("style-{}", i)}, {"kind", "style"}, {"name", fmt::format("Style {}", i)},
                            {"file", fmt::format("style-{}.png", i)}});
      touch(fmt::format("style-{}.png", i));
    }
    Document shots = Document::array();
    Document keyframes = Document::array();
    for (int t = 0; t < takes; ++t) {
      const std::string id = fmt::format("take-{:05}", t);
      const bool spoken = t % 2 == 1;
      shots.push_back({{"id", id},
                       {"number", t + 1},
                       {"title", "Harbour"},
                       {"role", cast[t % 6]},
                       {"mode", spoken ? "DIALOGUE" : "VOICE_OVER"},
                       {"start", t * 4.0},
                       {"end", t * 4.0 + 4},
                       {"text", "We leave at dawn, whatever the weather."},
                       {"visual", "The harbour at dusk."},
                       {"clip", id + ".wav"},
                       {"referenceIds", {fmt::format("char-{}", t % 6), fmt::format("char-{}", (t + 1) % 6),
                                         fmt::format("char-{}", (t + 2) % 6)}},
                       {"styleReferenceIds", {"style-0"}},
                       {"videoPrompt", std::string(1'000, 'p')}});
      for (int k = 0; k < 3; ++k) {
        const std::string frame = fmt::format("{}-k{}", id, k);
        Document record = {{"id", frame}, {"shotId", id}, {"file", frame + ".png"}, {"aspect", "16:9"}};
        if (k == 1) record["model"] = "gpt-image-1";
        keyframes.push_back(std::move(record));
        touch(frame + ".png");
      }
      items.emplace_back(id);
    }
    vb::save(*engine,
             {{"_id", chapterID}, {"title", "Bench"}, {"chapter", "One"}, {"style", "Ink wash"},
              {"references", references}, {"shots", shots}, {"keyframes", keyframes}},
             0);
  }
  ~Library() {
    engine->close();
    std::filesystem::remove_all(root);
  }
};

Library& library() {
  static Library made;
  return made;
}

void RenderPreviewOfAWholeChapter(benchmark::State& state) {
  Library& lib = library();
  std::size_t previews = 0;
  for (auto _ : state) {
    auto made = vb::renderPreview(*lib.engine, chapterID, lib.items, {});
    previews = made.size();
    benchmark::DoNotOptimize(made);
  }
  state.counters["previews"] = static_cast<double>(previews);
}

void PlansOfTheSameTakes(benchmark::State& state) {
  Library& lib = library();
  const Document chapter = vb::load(*lib.engine, chapterID).project;
  const vb::NativeRenderOptions options;
  std::size_t refused = 0;
  for (auto _ : state) {
    const vb::NativeRenderPlanner::ChapterIndex index(chapter);
    std::size_t total = 0;
    refused = 0;
    for (std::size_t i = 0; i < lib.items.size(); ++i) {
      try {
        total += vb::NativeRenderPlanner::plan(chapter, chapter["shots"][i], lib.items[i], options, &index).size();
      } catch (const std::exception&) {
        ++refused;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["refused"] = static_cast<double>(refused);
}

BENCHMARK(RenderPreviewOfAWholeChapter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PlansOfTheSameTakes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

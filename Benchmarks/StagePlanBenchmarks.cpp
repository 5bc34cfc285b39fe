// Reading a chapter's takes as stage takes: chapters of 500, 1,000 and 2,000 takes of about
// 1.5 KB each, with two keyframe versions a take, characters and scenes. `stageTakes` of the
// 2,000-take chapter should stay within 1.5× of `load` of the same chapter alone in the same
// run, and grow linearly with the takes (character names, keyframes by take and the scene map
// are built once per call, then looked up per take).
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace {

using vb::Document;

std::string chapterID(int takes) { return fmt::format("5d0c7a52-8f1e-4b6a-9c3d-{:012}", takes); }

struct Chapters {
  vb::bench::TempLibrary library{"vb-bench-stage"};

  Chapters() {
    for (int takes : {500, 1'000, 2'000}) {
      Document characters = Document::array();
      for (int c = 0; c < 40; ++c) characters.push_back({{"name", fmt::format("Character {}", c)}, {"description", "x"}});
      Document scenes = Document::array();
      for (int s = 0; s < takes / 40; ++s) scenes.push_back({{"id", fmt::format("scene-{:04}", s)}, {"number", s + 1}});
      Document shots = Document::array();
      Document keyframes = Document::array();
      for (int n = 0; n < takes; ++n) {
        Document take = vb::bench::longTake(n);
        take["role"] = fmt::format("Character {}", n % 40);
        take["silentCharacters"] = {fmt::format("Character {}", (n + 1) % 40), "Stranger"};
        take["objectNames"] = {"lamp", "chair"};
        if (n % 40 == 0) take["sceneId"] = fmt::format("scene-{:04}", n / 40);
        shots.push_back(take);
        const std::string id = take["id"];
        keyframes.push_back({{"id", fmt::format("key-{:05}", n)}, {"shotId", id}, {"width", 1080}, {"height", 1920}});
        keyframes.push_back({{"id", fmt::format("end-{:05}", n)}, {"shotId", id}, {"position", "end"}});
      }
      Document project = {{"_id", chapterID(takes)}, {"title", "Harbour"},     {"chapter", "Chapter 1"},
                          {"shots", shots},          {"keyframes", keyframes}, {"characters", characters},
                          {"scenes", scenes}};
      vb::save(*library.engine, project, 0);
    }
  }
};

Chapters& chapters() {
  static Chapters shared;
  return shared;
}

void BM_LoadChapter(benchmark::State& state) {
  Chapters& c = chapters();
  const std::string id = chapterID(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vb::load(*c.library.engine, id));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadChapter)->Arg(500)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_StageTakes(benchmark::State& state) {
  Chapters& c = chapters();
  const std::string id = chapterID(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vb::stageTakes(*c.library.engine, id));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StageTakes)->Arg(500)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

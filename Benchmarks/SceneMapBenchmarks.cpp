// Framing every take of a chapter of 2,000 takes in 50 scenes with 4,000 keyframe versions:
// `mode`, `chained` and `openingFrame` for each take, once with the scene ids and the versions
// by take computed once per pass and passed to every call, once letting each call compute them
// and scan every version. The first should run at least 50× faster than the second.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"

namespace {

using vb::Document;
constexpr int takeCount = 2'000;
constexpr int sceneCount = 50;

const Document& chapter() {
  static const Document made = [] {
    Document scenes = Document::array();
    for (int s = 0; s < sceneCount; ++s) {
      Document row = {{"id", fmt::format("scene-{:04}", s)}, {"number", s + 1}, {"title", "Harbour"}};
      if (s % 2) row["chain"] = true;
      if (s % 3 == 0) row["frameMode"] = "firstLast";
      scenes.push_back(row);
    }
    Document shots = Document::array();
    Document keyframes = Document::array();
    for (int t = 0; t < takeCount; ++t) {
      const std::string id = fmt::format("take-{:05}", t);
      Document take = {{"id", id}, {"number", t + 1}, {"text", std::string(300, 'a')}};
      if (t % (takeCount / sceneCount) == 0) take["sceneId"] = fmt::format("scene-{:04}", t / (takeCount / sceneCount));
      take["endKeyframeId"] = id + "-end";
      shots.push_back(take);
      keyframes.push_back({{"id", id + "-start"}, {"shotId", id}, {"position", "start"}});
      keyframes.push_back({{"id", id + "-end"}, {"shotId", id}, {"position", "end"}});
    }
    return Document{{"frameMode", "firstLast"}, {"chainFrames", true}, {"scenes", scenes}, {"shots", shots},
                    {"keyframes", keyframes}};
  }();
  return made;
}

void BM_FramingPrecomputed(benchmark::State& state) {
  const Document& doc = chapter();
  for (auto _ : state) {
    const vb::NativeScenes::SceneIDs ids = vb::NativeScenes::sceneIDs(doc);
    const vb::NativeKeyframes::VersionsByTake versions(doc["keyframes"]);
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < takeCount; ++i) {
      count += vb::NativeScenes::mode(doc, i, &ids) == vb::NativeFrameMode::firstLast;
      count += vb::NativeScenes::chained(doc, i, &ids);
      count += vb::NativeScenes::openingFrame(doc, i, versions, &ids) != nullptr;
    }
    benchmark::DoNotOptimize(count);
  }
}

void BM_FramingEachCallAlone(benchmark::State& state) {
  const Document& doc = chapter();
  for (auto _ : state) {
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < takeCount; ++i) {
      count += vb::NativeScenes::mode(doc, i) == vb::NativeFrameMode::firstLast;
      count += vb::NativeScenes::chained(doc, i);
      count += vb::NativeScenes::openingFrame(doc, i) != nullptr;
    }
    benchmark::DoNotOptimize(count);
  }
}

}  // namespace

BENCHMARK(BM_FramingPrecomputed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramingEachCallAlone)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

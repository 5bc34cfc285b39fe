// Reading a chapter's takes as stage takes: chapters of 500, 1,000 and 2,000 takes of about
// 1.5 KB each, with two keyframe versions a take, characters and scenes. `stageTakes` of the
// 2,000-take chapter should stay within 1.5× of `load` of the same chapter alone in the same
// run, and grow linearly with the takes (character names, keyframes by take and the scene map
// are built once per call, then looked up per take).
//
// One preview frame of a take: `motion`, `elevation` and `carrier` of 9 actors with 8 keys each
// on a set of 20 pieces, and the camera over 6 keys, against a hand-written loop that only
// places and turns the same actors. The frame should stay within 5x of the loop and well under
// 1 ms, a small share of a 24 frames-per-second preview, with plain scans and nothing cached.
// The frame is measured with actors resting on pieces and in hands (argument 1), where each
// support is found by name among the pieces and actors, and with everyone on the floor (0).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/StagePlan/StageMotion.hpp"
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

// Five characters and four objects wandering over a 12 m stage; the objects rest on pieces or
// in hands, and the characters sit and stand on pieces now and then.
struct Frame {
  vb::StageSet set;
  vb::StageBlocking blocking;

  explicit Frame(bool supports) {
    set.stageSize = 12;
    for (int p = 0; p < 20; ++p)
      set.props.push_back({fmt::format("piece {}", p), p % 3 == 0 ? "chair" : "table", 1, 0.5 + 0.05 * p, 0.8,
                           -5.0 + 0.5 * p, p % 2 == 0 ? -2.0 : 2.0, 15.0 * p, p % 5 == 4 ? fmt::format("piece {}", p - 1) : ""});
    blocking.duration = 8;
    blocking.camera = vb::StageCamera::standard();
    blocking.cameraKeys = std::vector<vb::StageCameraKey>{};
    for (int k = 0; k < 6; ++k)
      blocking.cameraKeys->push_back({1.6 * k, -2.0 + k, 1.5, 8.0 - k, 0, 1, 0, 40.0 + k});
    for (int a = 0; a < 9; ++a) {
      const bool character = a < 5;
      vb::StageActor actor{character ? fmt::format("Character {}", a) : fmt::format("thing {}", a),
                           character ? "character" : "object", "", {}, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt};
      for (int k = 0; k < 8; ++k) {
        std::optional<std::string> on;
        if (supports && character && k % 3 == 1) on = fmt::format("piece {}", (a * 4 + k) % 20);
        if (supports && !character) on = k < 4 ? fmt::format("Character {}", a - 5) : fmt::format("piece {}", 19 - a);
        actor.keys.push_back({8.0 * k / 7, -4.0 + 0.9 * a + 0.3 * k, -3.0 + 0.7 * k, 40.0 * k - 20.0 * a,
                              k % 3 == 1 ? std::optional<std::string>("sit") : std::nullopt, on});
      }
      blocking.actors.push_back(std::move(actor));
    }
  }
};

const Frame& frame(bool supports) {
  static const Frame resting(true);
  static const Frame onTheFloor(false);
  return supports ? resting : onTheFloor;
}

// Frame times a 24 fps preview walks through, so each sample lands somewhere else in the take.
double frameTime(std::int64_t n) { return static_cast<double>(n % 192) / 24.0; }

void BM_FrameSampling(benchmark::State& state) {
  const Frame& f = frame(state.range(0) != 0);
  std::int64_t n = 0;
  for (auto _ : state) {
    const double t = frameTime(n++);
    for (const vb::StageActor& actor : f.blocking.actors) {
      vb::StageMotion now = vb::motion(actor, t);
      benchmark::DoNotOptimize(now);
      double height = vb::elevation(f.blocking, actor, t, &f.set);
      benchmark::DoNotOptimize(height);
      const vb::StageActor* holder = vb::carrier(f.blocking, actor, t);
      benchmark::DoNotOptimize(holder);
    }
    vb::StageCameraView view = vb::camera(f.blocking, t);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_FrameSampling)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The least a frame can do: find each actor's segment and place and turn it.
void BM_FramePlacingOnly(benchmark::State& state) {
  const Frame& f = frame(true);
  std::int64_t n = 0;
  for (auto _ : state) {
    const double t = frameTime(n++);
    for (const vb::StageActor& actor : f.blocking.actors) {
      const std::vector<vb::StageKey>& keys = actor.keys;
      double x = keys.back().x;
      double z = keys.back().z;
      double facing = keys.back().facing;
      for (std::size_t i = 1; i < keys.size(); ++i) {
        if (t > keys[i].t) continue;
        const vb::StageKey& a = keys[i - 1];
        const vb::StageKey& b = keys[i];
        const double s = std::max(0.0, (t - a.t) / std::max(b.t - a.t, 0.0001));
        x = a.x + (b.x - a.x) * s;
        z = a.z + (b.z - a.z) * s;
        facing = a.facing + (b.facing - a.facing) * s;
        break;
      }
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(z);
      benchmark::DoNotOptimize(facing);
    }
  }
}
BENCHMARK(BM_FramePlacingOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

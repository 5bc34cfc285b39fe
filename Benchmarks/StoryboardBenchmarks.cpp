// The storyboard screen's state of a chapter of 2,000 takes in 100 scenes, 4,000 keyframe
// versions (with real files) and 200 boards of 9 frames, against loading that chapter: the
// state should stay within 3x of the load.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

namespace {

using vb::Document;

constexpr int takeCount = 2'000;
constexpr int sceneCount = 100;
constexpr int boardCount = 200;
const std::string chapterID = "5b0e7d21-3c4a-4f8e-9d6b-1a2c3e4f5a6b";

struct Chapter {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;

  Chapter() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
    const auto media = root / chapterID / "media";
    std::filesystem::create_directories(media);

    Document scenes = Document::array();
    for (int s = 0; s < sceneCount; ++s) {
      scenes.push_back({{"id", fmt::format("scene-{:03}", s)},
                        {"number", s + 1},
                        {"title", s % 3 ? fmt::format("Harbour {}", s) : ""},
                        {"chain", s % 2 == 0}});
    }
    Document shots = Document::array();
    Document keyframes = Document::array();
    for (int n = 0; n < takeCount; ++n) {
      const std::string id = fmt::format("take-{:05}", n);
      Document take = {{"id", id},
                       {"number", n + 1},
                       {"title", fmt::format("The harbour at dusk, part {}", n + 1)},
                       {"role", "NARRATOR"},
                       {"mode", "NARRATION"},
                       {"start", n * 4.25},
                       {"end", n * 4.25 + 4.0},
                       {"text", std::string(700, static_cast<char>('a' + n % 26))},
                       {"frameMode", n % 2 ? "firstLast" : "single"},
                       {"keyframeId", id + "-open"},
                       {"endKeyframeId", id + "-end"}};
      if (n % (takeCount / sceneCount) == 0) take["sceneId"] = fmt::format("scene-{:03}", n / (takeCount / sceneCount));
      shots.push_back(std::move(take));
      for (const char* slot : {"open", "end"}) {
        const std::string file = fmt::format("kf-{:05}-{}.png", n, slot);
        Document entry = {{"id", id + "-" + slot}, {"shotId", id}, {"file", file}, {"createdAt", "2026-01-01T00:00:00Z"},
                          {"prompt", std::string(400, 'p')}, {"model", "gpt-image-1-mini"}, {"aspect", "16:9"},
                          {"width", 1536}, {"height", 864}, {"storyboardId", fmt::format("board-{:03}", n % boardCount)}};
        if (std::string(slot) == "end") entry["position"] = "end";
        keyframes.push_back(std::move(entry));
        std::ofstream(media / file) << "png";
      }
    }
    Document boards = Document::array();
    for (int b = 0; b < boardCount; ++b) {
      Document frames = Document::array();
      for (int f = 0; f < 9; ++f) {
        const int n = (b * 9 + f) % takeCount;
        frames.push_back({{"shotId", fmt::format("take-{:05}", n)},
                          {"keyframeId", fmt::format("take-{:05}-{}", n, f % 2 ? "end" : "open")},
                          {"position", f % 2 ? "end" : "start"},
                          {"aspect", "16:9"},
                          {"width", 512},
                          {"height", 288}});
      }
      const std::string file = fmt::format("storyboard-{:03}.png", b);
      std::ofstream(media / file) << "png";
      boards.push_back({{"id", fmt::format("board-{:03}", b)},
                        {"file", file},
                        {"frames", frames},
                        {"approach", "zovod"},
                        {"model", "gpt-image-1-mini"},
                        {"prompt", std::string(6'000, 'q')},
                        {"createdAt", "2026-01-01T00:00:00Z"},
                        {"canvasSize", "1536x1024"}});
    }
    Document project = {{"_id", chapterID},  {"title", "Harbour"},     {"chapter", "Chapter 1"},
                        {"shots", shots},     {"keyframes", keyframes}, {"scenes", scenes},
                        {"storyboards", boards}, {"frameMode", "firstLast"}, {"chainFrames", true}};
    vb::save(*engine, project, 0);
  }
  ~Chapter() {
    engine->close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Chapter& chapter() {
  static Chapter shared;
  return shared;
}

void BM_LoadChapter(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) benchmark::DoNotOptimize(vb::load(*c.engine, chapterID));
}
BENCHMARK(BM_LoadChapter)->Unit(benchmark::kMillisecond);

void BM_StoryboardState(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) {
    auto screen = vb::storyboardState(*c.engine, chapterID);
    if (screen.takes.size() != takeCount || screen.boards.size() != boardCount) state.SkipWithError("missing takes or boards");
    benchmark::DoNotOptimize(screen);
  }
}
BENCHMARK(BM_StoryboardState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The archive snapshot of a chapter of 10,000 takes, 10,000 keyframes and 1,000 characters,
// against a plain deep copy of the same document in the same run. The snapshot should stay
// within five times the copy: a take that looked through every keyframe (or a character through
// every sheet) would be far above that.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"

namespace {

using vb::Document;

constexpr int takeCount = 10'000;
constexpr int characterCount = 1'000;

Document chapterDocument() {
  Document shots = Document::array();
  Document keyframes = Document::array();
  Document characters = Document::array();
  Document references = Document::array();
  Document sheets = Document::array();
  Document renders = Document::array();
  for (int n = 0; n < takeCount; ++n) {
    const std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
    shots.push_back({{"id", id},
                     {"number", n + 1},
                     {"title", fmt::format("The harbour at dusk, part {}", n + 1)},
                     {"role", "NARRATOR"},
                     {"mode", "NARRATION"},
                     {"start", n * 4.0},
                     {"end", n * 4.0 + 3.5},
                     {"text", std::string(300, static_cast<char>('a' + n % 26))},
                     {"videoPrompt", std::string(300, static_cast<char>('c' + n % 20))},
                     {"clip", fmt::format("clip-{:05}.wav", n)},
                     {"keyframeId", fmt::format("key-{:05}", n)},
                     {"referenceIds", Document::array({fmt::format("ref-{:04}", n % characterCount)})}});
    keyframes.push_back({{"id", fmt::format("key-{:05}", n)},
                         {"shotId", id},
                         {"file", fmt::format("key-{:05}.png", n)},
                         {"prompt", std::string(200, 'k')}});
    if (n % 10 == 0) {
      renders.push_back({{"id", fmt::format("job-{:05}", n)},
                         {"shotId", id},
                         {"status", "completed"},
                         {"file", fmt::format("video-{:05}.mp4", n)}});
    }
  }
  for (int n = 0; n < characterCount; ++n) {
    const std::string name = fmt::format("Character {}", n);
    characters.push_back({{"name", name}, {"description", std::string(100, 'd')}});
    references.push_back({{"id", fmt::format("ref-{:04}", n)},
                          {"kind", "character"},
                          {"name", name},
                          {"file", fmt::format("ref-{:04}.png", n)},
                          {"generatedSheetId", fmt::format("sheet-{:04}", n)}});
    sheets.push_back({{"id", fmt::format("sheet-{:04}", n)}, {"name", name}, {"file", fmt::format("sheet-{:04}.png", n)}});
  }
  return {{"title", "Dune"},      {"chapter", "Chapter 1"},   {"text", "Once."},
          {"duration", 40'000.0}, {"shots", shots},           {"keyframes", keyframes},
          {"characters", characters}, {"references", references}, {"generatedSheets", sheets},
          {"renderJobs", renders},    {"storyboards", Document::array()}};
}

const Document& document() {
  static const Document chapter = chapterDocument();
  return chapter;
}

void BM_DeepCopy(benchmark::State& state) {
  for (auto _ : state) {
    Document copy = document();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChapterSnapshot(benchmark::State& state) {
  int next = 0;
  const auto uuid = [&] { return fmt::format("AAAAAAAA-0000-4000-8000-{:012}", next++); };
  for (auto _ : state) {
    vb::NativeChapterSnapshot::Result result = vb::NativeChapterSnapshot::current(document(), uuid);
    if (result.project["keyframes"].size() != static_cast<std::size_t>(takeCount)) state.SkipWithError("keyframes lost");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ChapterSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

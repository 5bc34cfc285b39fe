// Swapping subjects across a chapter of 2,000 takes with 10 swaps (five pairs of characters and
// objects exchanged, so every run changes every take), renaming the names in 500-character
// visual directions, against loading and saving the same chapter: the swap should stay within
// 3x of the load plus the save. The run that also refreshes every changed take's prompt shows
// what the prompt rebuild adds on top.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "VellumbrightCore/Cast/SubjectSwaps.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using vb::Document;

constexpr int takeCount = 2'000;
constexpr int castSize = 20;
const std::string chapterID = "2b7e4c19-5a3d-4f86-b0e1-9c8d7a6f5e43";

std::string character(int n) { return fmt::format("Character {}", n); }
std::string object(int n) { return fmt::format("Object {}", n); }

// About 500 characters naming swapped and unswapped subjects.
std::string visual(int n) {
  std::string text;
  while (text.size() < 480) {
    text += fmt::format("{} crosses the deck towards {} and lifts the {}; {} watches from the rail. ",
                        character(n % 8), character((n + 3) % castSize), object(n % 4), character(12));
  }
  return text.substr(0, 500);
}

struct SwapChapter {
  vb::bench::TempLibrary library{"vb-bench-swap"};

  SwapChapter() {
    Document characters = Document::array();
    Document objects = Document::array();
    Document references = Document::array();
    for (int c = 0; c < castSize; ++c) {
      characters.push_back({{"name", character(c)}, {"description", std::string(400, 'd')}});
      references.push_back({{"id", fmt::format("sheet-{}", c)}, {"kind", "character"}, {"name", character(c)},
                            {"file", fmt::format("sheet-{}.png", c)}});
    }
    for (int o = 0; o < 10; ++o) {
      objects.push_back({{"name", object(o)}, {"description", std::string(300, 'o')}});
      references.push_back({{"id", fmt::format("object-{}", o)}, {"kind", "object"}, {"name", object(o)},
                            {"file", fmt::format("object-{}.png", o)}});
    }
    Document shots = Document::array();
    for (int n = 0; n < takeCount; ++n) {
      shots.push_back({{"id", fmt::format("take-{:05}", n)},
                       {"number", n + 1},
                       {"title", fmt::format("Take {}", n + 1)},
                       {"role", character(n % 8)},
                       {"mode", n % 3 ? "DIALOGUE" : "VOICE_OVER"},
                       {"start", n * 4.0},
                       {"end", n * 4.0 + 3.5},
                       {"text", std::string(300, 't')},
                       {"visual", visual(n)},
                       {"silentCharacters", {character((n + 1) % 8), character(10 + n % 10)}},
                       {"objectNames", {object(n % 4), object(5)}},
                       {"referenceIds", {fmt::format("sheet-{}", n % 8), fmt::format("object-{}", n % 4)}}});
    }
    Document project = {{"_id", chapterID},         {"title", "Harbour"}, {"chapter", "Chapter 1"},
                        {"characters", characters}, {"objects", objects}, {"references", references},
                        {"shots", shots},           {"keyframes", Document::array()}};
    vb::save(*library.engine, project, 0);
  }
};

SwapChapter& chapter() {
  static SwapChapter shared;
  return shared;
}

void BM_LoadAndSaveChapter(benchmark::State& state) {
  SwapChapter& c = chapter();
  for (auto _ : state) {
    vb::LoadedChapter loaded = vb::load(*c.library.engine, chapterID);
    vb::save(*c.library.engine, loaded.project, loaded.revision);
  }
}
BENCHMARK(BM_LoadAndSaveChapter)->Unit(benchmark::kMillisecond);

void BM_ReplaceSubjects(benchmark::State& state) {
  SwapChapter& c = chapter();
  std::vector<std::string> takeIDs;
  for (int n = 0; n < takeCount; ++n) takeIDs.push_back(fmt::format("take-{:05}", n));
  std::vector<vb::NativeSubjectSwap> swaps;
  for (int pair = 0; pair < 4; ++pair) {
    swaps.push_back({"character", character(2 * pair), character(2 * pair + 1)});
    swaps.push_back({"character", character(2 * pair + 1), character(2 * pair)});
  }
  swaps.push_back({"object", object(0), object(1)});
  swaps.push_back({"object", object(1), object(0)});
  for (auto _ : state) {
    const vb::NativeSubjectSwapResult result =
        vb::replaceSubjects(*c.library.engine, chapterID, takeIDs, swaps, true, state.range(0) != 0);
    if (result.changed.size() != static_cast<std::size_t>(takeCount)) state.SkipWithError("takes left unchanged");
    benchmark::DoNotOptimize(result);
  }
}
// Argument 1: the prompts of the changed takes are refreshed too.
BENCHMARK(BM_ReplaceSubjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

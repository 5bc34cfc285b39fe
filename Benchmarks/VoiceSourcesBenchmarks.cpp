// A library of 200 chapters (50 characters with voices and 500 takes each) besides the asked
// one: listing the chapters whose voices can be copied, against loading the same 200 chapters
// one after another. The listing adds one pass over each chapter's characters and one sort, so
// it should stay under 1.3 times the plain loads.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCopy.hpp"

namespace {

using vb::Document;

// The 201 saved chapters hold 500 takes each, 100,500 in all, so reading whole documents dominates
// both timings.
constexpr int chapterCount = 200;
constexpr int characterCount = 50;
constexpr int takeCount = 500;

// The index goes in as n + 1 in eight hex digits, so no chapter gets an all-zero first group:
// index 0 gives 00000001-… and index 200 gives 000000c9-….
std::string chapterID(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n + 1); }

// Builds the same document for the same n on each run, so timings compare like with like. Voice
// ids carry both n and c and so differ between chapters, while character names and library voice
// ids repeat from one chapter to the next.
Document chapterDocument(int n) {
  Document characters = Document::array();
  for (int c = 0; c < characterCount; ++c) {
    characters.push_back({{"name", fmt::format("Character {}", c)},
                          {"description", std::string(200, static_cast<char>('a' + c % 26))},
                          {"elevenLabsVoiceId", fmt::format("voice-{}-{}", n, c)},
                          {"elevenLabsVoice",
                           {{"name", fmt::format("Voice {}", c)},
                            {"gender", "female"},
                            {"age", "young"},
                            {"accent", "irish"},
                            {"previewUrl", "https://example.com/preview.mp3"},
                            {"source", "library"},
                            {"chosenAt", "2026-01-01T00:00:00Z"},
                            {"auto", false},
                            {"reason", ""},
                            {"voiceId", fmt::format("voice-{}-{}", n, c)},
                            {"libraryVoiceId", fmt::format("lib-{}", c)}}}});
  }
  // Takes go round the characters by t % 50, which gives each of the 50 characters 10 takes. They
  // lie end to end, 4.0 apart: take index 499 runs from 1996.0 to 2000.0.
  Document shots = Document::array();
  for (int t = 0; t < takeCount; ++t) {
    shots.push_back({{"id", fmt::format("take-{:05}", t)},
                     {"number", t + 1},
                     {"title", fmt::format("Take {}", t + 1)},
                     {"role", fmt::format("Character {}", t % characterCount)},
                     {"mode", "DIALOGUE"},
                     {"start", t * 4.0},
                     {"end", t * 4.0 + 4.0},
                     {"text", std::string(300, static_cast<char>('a' + t % 26))},
                     {"clip", fmt::format("clip-{:05}.wav", t)}});
  }
  return {{"_id", chapterID(n)},
          {"title", n % 2 ? "Harbour" : "Lighthouse"},
          {"chapter", fmt::format("Chapter {}", n + 1)},
          {"characters", characters},
          {"shots", shots}};
}

// Owns a temporary folder and the engine that stores its data there. The destructor closes the
// engine before it deletes the folder, so the engine is not left open on files that are gone.
struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;

  Library() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
    // The asked chapter, then the 200 others.
    for (int n = 0; n <= chapterCount; ++n) vb::save(*engine, chapterDocument(n), 0);
    // Read once, so neither measurement pays for a cold store.
    for (int n = 0; n <= chapterCount; ++n) vb::load(*engine, chapterID(n));
  }
  ~Library() {
    engine->close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// The library is built on the first call and then shared by both benchmarks. Each benchmark calls
// this before its timing loop, which keeps the saving and warming of 201 chapters out of the
// measurements.
Library& library() {
  static Library shared;
  return shared;
}

void BM_VoiceSources(benchmark::State& state) {
  Library& l = library();
  for (auto _ : state) {
    std::vector<vb::NativeVoiceSource> sources = vb::voiceSources(*l.engine, chapterID(0));
    // Chapter 0 is the asked one and must not be listed, so a full answer is exactly 200 sources.
    // A shorter list would make the timing look better than it is.
    if (sources.size() != chapterCount) state.SkipWithError("missing sources");
    benchmark::DoNotOptimize(sources);
  }
}
BENCHMARK(BM_VoiceSources)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_LoadSameChapters(benchmark::State& state) {
  Library& l = library();
  for (auto _ : state) {
    // Starts at 1 to leave out the asked chapter and load the same 200 chapters that the listing
    // covers.
    for (int n = 1; n <= chapterCount; ++n) benchmark::DoNotOptimize(vb::load(*l.engine, chapterID(n)));
  }
}
BENCHMARK(BM_LoadSameChapters)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

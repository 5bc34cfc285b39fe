// The cast view's state of a chapter of 200 characters, 200 objects, 1,000 reference images
// (with real files), 200 generated sheets and 2,000 linked takes, against loading that chapter:
// the state should stay within 3x of the load.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/CastState.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using vb::Document;

constexpr int characterCount = 200;
constexpr int objectCount = 200;
constexpr int referenceCount = 1'000;
constexpr int takeCount = 2'000;
const std::string chapterID = "6c1f8e32-4d5b-4a9f-8e7c-2b3d4f5a6b7c";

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

    Document characters = Document::array();
    for (int c = 0; c < characterCount; ++c) {
      characters.push_back({{"name", fmt::format("Character Number {}", c)},
                            {"description", std::string(600, 'd')},
                            {"voice", "Low and slow."},
                            {"elevenLabsVoiceId", c % 2 ? fmt::format("voice-{}", c) : ""},
                            {"elevenLabsVoice", {{"name", "Rachel"}, {"gender", "female"}}},
                            {"voiceTraits", {{"inferredAt", "2026-01-01T00:00:00Z"}, {"gender", "female"}}}});
    }
    Document objects = Document::array();
    for (int o = 0; o < objectCount; ++o) {
      objects.push_back({{"name", fmt::format("Object Number {}", o)}, {"description", std::string(300, 'o')}});
    }
    // Each character and object has an image; the rest are older sheets and style images.
    Document references = Document::array();
    for (int r = 0; r < referenceCount; ++r) {
      const std::string file = fmt::format("ref-{:04}.png", r);
      std::ofstream(media / file) << "png";
      Document entry = {{"id", fmt::format("ref-{:04}", r)}, {"file", file}, {"mime", "image/png"}};
      if (r < characterCount) {
        entry["kind"] = "character";
        entry["name"] = fmt::format("character number {}", r);
        entry["generatedSheetId"] = fmt::format("sheet-{:03}", r);
      } else if (r < characterCount + objectCount) {
        entry["kind"] = "object";
        entry["name"] = fmt::format("OBJECT NUMBER {}", r - characterCount);
        entry["objectSheet"] = true;
      } else if (r % 10 == 0) {
        entry["kind"] = "style";
        entry["name"] = "Dusk";
      } else {
        entry["kind"] = "character";
        entry["name"] = fmt::format("Character Number {}", r % characterCount);
      }
      references.push_back(std::move(entry));
    }
    Document sheets = Document::array();
    for (int s = 0; s < characterCount; ++s) {
      const std::string file = fmt::format("sheet-{:03}.png", s);
      std::ofstream(media / file) << "png";
      sheets.push_back({{"id", fmt::format("sheet-{:03}", s)}, {"name", fmt::format("Character Number {}", s)},
                        {"file", file}, {"createdAt", "2026-01-01T00:00:00Z"}, {"model", "gpt-image-2.5-flare"},
                        {"quality", "low"}, {"styleIds", {"ref-0400"}}, {"prompt", std::string(4'000, 'p')}});
    }
    Document shots = Document::array();
    for (int n = 0; n < takeCount; ++n) {
      shots.push_back({{"id", fmt::format("take-{:05}", n)},
                       {"number", n + 1},
                       {"title", fmt::format("Take {}", n + 1)},
                       {"role", fmt::format("Character Number {}", n % characterCount)},
                       {"mode", n % 3 ? "DIALOGUE" : "VOICE_OVER"},
                       {"start", n * 4.0},
                       {"end", n * 4.0 + 3.5},
                       {"text", std::string(300, 't')},
                       {"silentCharacters", {fmt::format("character number {}", (n + 1) % characterCount),
                                             fmt::format("Character  Number {}", (n + 2) % characterCount)}},
                       {"objectNames", {fmt::format("Object Number {}", n % objectCount),
                                        fmt::format("object number {}", (n + 7) % objectCount)}},
                       {"referenceIds", {fmt::format("ref-{:04}", n % characterCount)}}});
    }
    Document project = {{"_id", chapterID},          {"title", "Harbour"},  {"chapter", "Chapter 1"},
                        {"characters", characters},  {"objects", objects},  {"references", references},
                        {"generatedSheets", sheets}, {"shots", shots},      {"keyframes", Document::array()}};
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

void BM_CastState(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) {
    auto cast = vb::castState(*c.engine, chapterID);
    if (cast.characters.size() != characterCount || cast.takes.size() != takeCount) state.SkipWithError("missing cast");
    benchmark::DoNotOptimize(cast);
  }
}
BENCHMARK(BM_CastState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The keyframe editor's read of one take in a chapter of 2,000 takes and 4,000 keyframe
// versions (with real files), against loading that chapter: the editor should stay within 3x
// of the load. And compositing an edit on a 1536 x 1024 keyframe, against the same dilate, blur
// and blend done by the `vips` command-line tool in the same run: compositing should take at
// most a quarter of the tool's time and under 150 ms. Without the tool that comparison is
// skipped with a message.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Bitmap.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using vb::Document;
namespace Bitmaps = vb::platform::Bitmaps;

constexpr int takeCount = 2'000;
const std::string chapterID = "7a3c1e52-8f1e-4b6a-9c3d-2e7f4a1b9c08";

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
    Document shots = Document::array();
    Document keyframes = Document::array();
    for (int n = 0; n < takeCount; ++n) {
      const std::string id = fmt::format("take-{:05}", n);
      shots.push_back({{"id", id},
                       {"number", n + 1},
                       {"title", fmt::format("The harbour at dusk, part {}", n + 1)},
                       {"role", "NARRATOR"},
                       {"mode", "NARRATION"},
                       {"start", n * 4.25},
                       {"end", n * 4.25 + 4.0},
                       {"text", std::string(700, static_cast<char>('a' + n % 26))},
                       {"frameMode", n % 2 ? "firstLast" : "single"},
                       {"endKeyframeId", id + "-end"}});
      for (const char* slot : {"open", "end"}) {
        const std::string file = fmt::format("kf-{:05}-{}.png", n, slot);
        Document entry = {{"id", id + "-" + slot}, {"shotId", id}, {"file", file}, {"createdAt", "2026-01-01T00:00:00Z"},
                          {"prompt", std::string(400, 'p')}, {"model", "gpt-image-1-mini"}};
        if (std::string(slot) == "end") entry["position"] = "end";
        keyframes.push_back(entry);
        std::ofstream(media / file) << "png";
      }
    }
    Document project = {{"_id", chapterID},  {"title", "Harbour"},     {"chapter", "Chapter 1"},
                        {"shots", shots},     {"keyframes", keyframes}, {"frameMode", "firstLast"},
                        {"chainFrames", true}};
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

void BM_KeyframeEditor(benchmark::State& state) {
  Chapter& c = chapter();
  for (auto _ : state) {
    auto editor = vb::keyframeEditor(*c.engine, chapterID, "take-01000");
    if (editor.supportingCandidates.size() < takeCount) state.SkipWithError("missing candidates");
    benchmark::DoNotOptimize(editor);
  }
}
BENCHMARK(BM_KeyframeEditor)->Unit(benchmark::kMillisecond);

struct Pictures {
  vb::platform::Bitmap keyframe = Bitmaps::solid(1536, 1024, {30, 90, 150, 255});
  vb::platform::Bitmap generated = Bitmaps::solid(1024, 1024, {255, 0, 0, 255});
  vb::platform::Bitmap mask{1536, 1024, 1, std::string(1536 * 1024, '\0')};
  std::filesystem::path folder;

  Pictures() {
    for (int y = 300; y < 700; ++y) {
      for (int x = 500; x < 900; ++x) {
        if ((x - 700) * (x - 700) + (y - 500) * (y - 500) <= 200 * 200) mask.pixels[static_cast<std::size_t>(y) * 1536 + x] = '\xff';
      }
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    std::ofstream(folder / "keyframe.png", std::ios::binary) << Bitmaps::png(keyframe);
    std::ofstream(folder / "generated.png", std::ios::binary) << Bitmaps::png(Bitmaps::stretch(generated, 1536, 1024));
    std::ofstream(folder / "mask.png", std::ios::binary) << Bitmaps::png(mask);
  }
  ~Pictures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Pictures& pictures() {
  static Pictures shared;
  return shared;
}

void BM_Composite(benchmark::State& state) {
  Pictures& p = pictures();
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeImageEdit::composite(p.keyframe, p.generated, p.mask, 6));
}
BENCHMARK(BM_Composite)->Unit(benchmark::kMillisecond);

// The same grow, blur and blend through the command-line tool, as a user of it would run them.
void BM_CompositeVipsTool(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) {
    state.SkipWithError("the vips command-line tool is not installed (Debian package libvips-tools)");
    return;
  }
  Pictures& p = pictures();
  const std::string f = p.folder.string();
  const std::string commands = "cd '" + f + "' && vips rank mask.png grown.v 7 7 48 && " +
                               "vips gaussblur grown.v soft.v 6 --min-ampl 0.01 && " +
                               "vips ifthenelse soft.v generated.png keyframe.png blended.png --blend";
  for (auto _ : state) {
    if (std::system(commands.c_str()) != 0) state.SkipWithError("the vips tool failed");
  }
}
BENCHMARK(BM_CompositeVipsTool)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

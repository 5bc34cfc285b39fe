// Planning the pictures of a take and rebinding its stored prompt (referencePlan, then
// bindTakePrompt): once for every take of a chapter of 2,000 takes, and 2,000 times for one take
// of a chapter of 20 takes with the same cast and prompts, each pass with the chapter indexed
// once. Every take links 6 characters and has 3 keyframe versions; takes are framed
// first-and-last and chained within scenes of 10. The long chapter should stay under 3 times the
// short one: a call that copies the chapter or rescans it per subject grows with the chapter and
// fails that.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

namespace {

using vb::Document;
using vb::NativeRenderPlanner;

constexpr int longChapter = 2'000;
constexpr int shortChapter = 20;
const char* const cast[] = {"Anna Berg", "Ben Hale", "Cara Mills", "Dan Ortiz", "Eve Stone", "Finn Walsh"};

std::string prompt(int take) {
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += fmt::format("<Picture {}> is the character sheet for {}. Preserve this identity and costume.\n", i + 2,
                        cast[i]);
  text = fmt::format("<Picture 1> is the PRIMARY SHOT AND BACKGROUND. Preserve its complete composition.\n{}\n", text);
  text += "PICTURE BINDINGS: Anna Berg = <Picture 2>; Ben Hale = <Picture 3>.\n\n";
  text += fmt::format(
      "Take {}: <Picture 2> crosses the harbour at dusk while <Picture 3> watches from the pier. <Picture 4> and "
      "<Picture 5> carry crates past <Picture 6>; <Picture 7> waits by the lamp. Keep the framing of <Picture 1>.\n\n",
      take);
  text += std::string(600, 'x') + "\n\nCONTINUITY: same coats, same light. No titles or subtitles.";
  return text;
}

Document chapter(int takes) {
  Document references = Document::array();
  for (int i = 0; i < 6; ++i)
    references.push_back({{"id", fmt::format("char-{}", i)}, {"kind", "character"}, {"name", cast[i]},
                          {"file", fmt::format("char-{}.png", i)}, {"description", "A portrait."}});
  references.push_back({{"id", "style-0"}, {"kind", "style"}, {"name", "Noir"}, {"file", "style-0.png"}});
  Document linked = Document::array();
  for (int i = 0; i < 6; ++i) linked.push_back(fmt::format("char-{}", i));

  Document scenes = Document::array();
  Document shots = Document::array();
  Document keyframes = Document::array();
  for (int t = 0; t < takes; ++t) {
    const std::string id = fmt::format("take-{:05}-3f9c2a1e-7d4b", t);
    Document take = {{"id", id},
                     {"number", t + 1},
                     {"mode", t % 2 ? "DIALOGUE" : "VOICE_OVER"},
                     {"role", cast[t % 6]},
                     {"text", "We leave at dawn, whatever the weather."},
                     {"referenceIds", linked},
                     {"keyframeId", id + "-open"},
                     {"endKeyframeId", id + "-close"},
                     {"videoPrompt", prompt(t + 1)}};
    if (t % 10 == 0) {
      const std::string scene = fmt::format("scene-{:04}", t / 10);
      scenes.push_back({{"id", scene}, {"number", t / 10 + 1}, {"chain", true}});
      take["sceneId"] = scene;
    }
    shots.push_back(take);
    keyframes.push_back({{"id", id + "-old"}, {"shotId", id}, {"file", id + "-old.png"}, {"aspect", "16:9"}});
    keyframes.push_back({{"id", id + "-open"}, {"shotId", id}, {"file", id + "-open.png"}, {"aspect", "16:9"}});
    keyframes.push_back(
        {{"id", id + "-close"}, {"shotId", id}, {"file", id + "-close.png"}, {"position", "end"}, {"aspect", "16:9"}});
  }
  return {{"frameMode", "firstLast"}, {"chainFrames", true}, {"references", references},
          {"scenes", scenes},         {"shots", shots},      {"keyframes", keyframes}};
}

std::size_t planAndBind(const Document& doc, const Document& take, const NativeRenderPlanner::ChapterIndex* index) {
  const vb::NativeRenderItem item(take["id"].get<std::string>());
  const vb::NativeRenderOptions options;
  const auto plan = NativeRenderPlanner::referencePlan(doc, take, item, options, false, index);
  const std::string bound =
      NativeRenderPlanner::bindTakePrompt(doc, take, take["videoPrompt"].get<std::string>(), item, options, index);
  return plan.refs.size() + bound.size();
}

// A caller planning a whole chapter indexes it once per pass.
void BM_EveryTakeOfALongChapter(benchmark::State& state) {
  const Document doc = chapter(longChapter);
  for (auto _ : state) {
    const NativeRenderPlanner::ChapterIndex index(doc);
    std::size_t total = 0;
    for (const Document& take : doc["shots"]) total += planAndBind(doc, take, &index);
    benchmark::DoNotOptimize(total);
  }
}

void BM_OneTakeOfAShortChapterRepeated(benchmark::State& state) {
  const Document doc = chapter(shortChapter);
  const Document& take = doc["shots"][11];
  for (auto _ : state) {
    const NativeRenderPlanner::ChapterIndex index(doc);
    std::size_t total = 0;
    for (int i = 0; i < longChapter; ++i) total += planAndBind(doc, take, &index);
    benchmark::DoNotOptimize(total);
  }
}

// The same calls without the index: each walks the whole chapter (its takes, scenes and
// keyframe versions) once for its take, which grows with the chapter; shown for comparison.
void BM_EveryTakeOfALongChapterUnindexed(benchmark::State& state) {
  const Document doc = chapter(longChapter);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Document& take : doc["shots"]) total += planAndBind(doc, take, nullptr);
    benchmark::DoNotOptimize(total);
  }
}

void BM_OneTakeOfAShortChapterRepeatedUnindexed(benchmark::State& state) {
  const Document doc = chapter(shortChapter);
  const Document& take = doc["shots"][11];
  for (auto _ : state) {
    std::size_t total = 0;
    for (int i = 0; i < longChapter; ++i) total += planAndBind(doc, take, nullptr);
    benchmark::DoNotOptimize(total);
  }
}

}  // namespace

BENCHMARK(BM_EveryTakeOfALongChapter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTakeOfAShortChapterRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryTakeOfALongChapterUnindexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTakeOfAShortChapterRepeatedUnindexed)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

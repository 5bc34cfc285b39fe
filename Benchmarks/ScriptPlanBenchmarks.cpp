// A chapter plan of 10,000 takes with three scene links each over a cast of 1,000 characters
// and 100 objects: normalising the scene links, then validating the plan. It should stay under
// five times the cost of computing, in the same run, the name key of every catalog name and
// every link once (keys recomputed per comparison cost far more).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"

namespace {

using vb::Document;

constexpr int takeCount = 10'000;
constexpr int characterCount = 1'000;
constexpr int objectCount = 100;

std::string character(int n) { return fmt::format("Character Number {}", n); }
std::string object(int n) { return fmt::format("Object Number {}", n); }

Document makePlan() {
  Document characters = Document::array();
  for (int n = 0; n < characterCount; ++n)
    characters.push_back({{"name", character(n)}, {"description", "A portrait."}, {"voice", "Low."}});
  Document objects = Document::array();
  for (int n = 0; n < objectCount; ++n) objects.push_back({{"name", object(n)}, {"description", "A thing."}});
  Document shots = Document::array();
  for (int n = 0; n < takeCount; ++n) {
    const int speaker = n % characterCount;
    // Links written loosely, as models do: another case, doubled blanks, words run together.
    shots.push_back({{"firstWord", n},
                     {"lastWord", n},
                     {"role", character(speaker)},
                     {"mode", n % 2 ? "DIALOGUE" : "VOICE_OVER"},
                     {"title", "T"},
                     {"visual", "V"},
                     {"voiceDirection", "D"},
                     {"continuity", "C"},
                     {"style", "S"},
                     {"referenceIds", Document::array()},
                     {"silentCharacters",
                      {fmt::format("character  number {}", (speaker + 1) % characterCount),
                       fmt::format("CharacterNumber{}", (speaker + 2) % characterCount)}},
                     {"objectNames", {fmt::format("OBJECT NUMBER {}", n % objectCount)}}});
  }
  return {{"characters", characters}, {"objects", objects}, {"shots", shots}};
}

const Document& plan() {
  static const Document value = makePlan();
  return value;
}

void keysOnce(benchmark::State& state) {
  const Document& source = plan();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const char* catalog : {"characters", "objects"})
      for (const Document& entry : source[catalog])
        total += vb::platform::Text::nameKey(entry["name"].get_ref<const std::string&>()).size();
    for (const Document& take : source["shots"])
      for (const char* field : {"silentCharacters", "objectNames"})
        for (const Document& link : take[field]) total += vb::platform::Text::nameKey(link.get_ref<const std::string&>()).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(keysOnce)->Unit(benchmark::kMillisecond);

void normalizeThenValidate(benchmark::State& state) {
  const Document context = {{"characters", Document::array()}, {"objects", Document::array()}};
  const Document references = Document::array();
  for (auto _ : state) {
    state.PauseTiming();
    Document copy = plan();
    state.ResumeTiming();
    vb::NativeScriptPlan::normalizeSceneLinks(copy, context);
    vb::NativeScriptPlan::validatePlan(copy, takeCount, references);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(normalizeThenValidate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

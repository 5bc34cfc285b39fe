// The book passage of one take of a 150,000-character chapter with 1,000 takes, against one scan
// of the book for its words in the same run. It should stay under five times that scan (a
// search of the book per word would be far above).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/ScriptPipeline/BookPassage.hpp"

namespace {

using vb::Document;

constexpr int takeCount = 1'000;
constexpr std::size_t bookCharacters = 150'000;

const char* const words[] = {"harbour", "lantern", "Mara", "counted", "boats", "rain", "keeper", "\u00E9t\u00E9",
                             "grey", "tide", "whispered", "rope", "\u201Cnobody", "leaves\u201D", "tonight", "gulls"};

// Take n's transcript: about 150 characters of words chosen by n, so no two takes read alike.
std::string transcript(int n) {
  std::string text = fmt::format("Take {} begins,", n);
  for (int i = 0; text.size() < 145; ++i) text += fmt::format(" {}", words[(n * 7 + i * 3 + i * i) % 16]);
  return text + ".";
}

Document makeChapter() {
  Document shots = Document::array();
  std::string book;
  for (int n = 0; n < takeCount; ++n) {
    const std::string text = transcript(n);
    shots.push_back({{"id", fmt::format("take-{}", n)}, {"text", text}});
    // The manuscript's line breaks and capitals differ from the transcripts.
    book += (n % 5 == 0 ? "\n\n" : " ") + vb::platform::Text::uppercased(text.substr(0, 1)) + text.substr(1);
  }
  book.resize(std::min(book.size(), bookCharacters + 10'000));
  return {{"text", book}, {"shots", shots}};
}

const Document& chapter() {
  static const Document value = makeChapter();
  return value;
}

void wordScan(benchmark::State& state) {
  static const vb::platform::Regex pattern("[\\p{L}\\p{N}]+");
  const std::string& book = chapter()["text"].get_ref<const std::string&>();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(book).size());
}
BENCHMARK(wordScan)->Unit(benchmark::kMillisecond);

void passage(benchmark::State& state) {
  const Document& source = chapter();
  const Document& take = source["shots"][700];
  for (auto _ : state) {
    Document found = vb::NativeScriptPlan::bookPassage(source, take);
    benchmark::DoNotOptimize(found);
  }
  state.counters["matched"] = vb::NativeScriptPlan::bookPassage(source, take).contains("match") ? 1 : 0;
}
BENCHMARK(passage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

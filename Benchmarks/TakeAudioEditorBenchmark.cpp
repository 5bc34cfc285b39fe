// The take audio editor redraws the take's words on every playhead tick (each 15 ms while a take
// plays): rebuilding the rich text of a 400-word window, the playhead in its middle and a cut
// that leaves words out at both ends, should stay under 2 ms. The baseline joins the same words
// into plain text, in the same run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Vellumbright/TakeAudioEditor/TakeCutRules.hpp"

namespace {

std::vector<vb::NativeTakeWord> windowWords() {
  std::vector<vb::NativeTakeWord> words;
  for (int i = 0; i < 400; ++i) {
    const double start = 10.0 + i * 0.05;
    words.push_back({"word" + std::to_string(i), start, start + 0.04, i >= 40 && i < 360});
  }
  return words;
}

void BM_WordsText(benchmark::State& state) {
  const auto words = windowWords();
  const vb::TakeCut cut{13.0, 26.0};
  double playhead = 15.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vb::takeCutRules::wordsText(words, "", cut, playhead));
    playhead = playhead < 25.0 ? playhead + 0.015 : 15.0;
  }
}
BENCHMARK(BM_WordsText)->Unit(benchmark::kMicrosecond);

void BM_PlainWordsBaseline(benchmark::State& state) {
  const auto words = windowWords();
  for (auto _ : state) {
    std::string text;
    for (const auto& word : words) {
      text += word.word;
      text += ' ';
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlainWordsBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

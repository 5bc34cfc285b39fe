// A 20-minute 128 kb/s MP3 chapter recording made with FFmpeg. The loudness curve decodes it once
// at 16 kHz mono and folds every sample into its hop; it should stay within 1.3× of the bare
// decode to the same format with the same reader, which writes nothing and keeps nothing.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "SineChapterRecording.hpp"

#include "Platform/Media/AudioReader.hpp"
#include "VellumbrightCore/TakeTools/NativeLoudness.hpp"

namespace {

namespace fs = std::filesystem;

vb::bench::SineChapterRecording& workspace() {
  static vb::bench::SineChapterRecording made("vb-loudness-bench");
  return made;
}

void BM_BareDecode16kMono(benchmark::State& state) {
  workspace();  // made before the clock starts
  for (auto _ : state) {
    vb::platform::AudioReader reader(workspace().recording, 16'000, 1);
    std::int64_t bytes = 0;
    while (auto samples = reader.next()) bytes += static_cast<std::int64_t>(samples->size());
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_Loudness(benchmark::State& state) {
  workspace();
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeChapterAudio::loudness(workspace().recording));
}

}  // namespace

BENCHMARK(BM_BareDecode16kMono)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Loudness)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

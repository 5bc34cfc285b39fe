// Fitting 6 s of converted speech (a 44.1 kHz 128 kb/s MP3 spoken by espeak-ng) to a 4 s take,
// against the ffmpeg program running the same filter chain on the same file into a WAV in the
// same run. The fit should stay within 1.2× of the ffmpeg command.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TestSupport/RunProgram.hpp"

#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

namespace {

namespace fs = std::filesystem;


struct Workspace {
  fs::path folder;
  fs::path speech;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vb-fit-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    const fs::path spoken = folder / "spoken.wav";
    vb::test::runProgram({"espeak-ng", "-w", spoken.string(),
         "It was the best of times, it was the worst of times, it was the age of wisdom, it was the age of "
         "foolishness."});
    speech = folder / "converted.mp3";
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", spoken.string(), "-af", "apad", "-t", "6", "-ar", "44100", "-ac",
         "1", "-c:a", "libmp3lame", "-b:a", "128k", speech.string()});
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Workspace& workspace() {
  static Workspace made;
  return made;
}

void BM_FFmpegCommand(benchmark::State& state) {
  const fs::path out = workspace().folder / "command.wav";
  for (auto _ : state) {
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", workspace().speech.string(), "-af",
         "rubberband=tempo=1.5,aformat=sample_fmts=flt:sample_rates=44100:channel_layouts=mono", "-c:a", "pcm_s16le",
         out.string()});
  }
}

void BM_Fit(benchmark::State& state) {
  const fs::path out = workspace().folder / "fitted.wav";
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeVoiceAPI::fit(workspace().speech, 4, out));
}

}  // namespace

BENCHMARK(BM_FFmpegCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

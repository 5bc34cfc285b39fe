// Mixing a take's stems at a music level: a 15-second stereo pair mixed by mixMusic and by
// `sox -m -v 1 vocals.wav -v 0.5 no_vocals.wav out.wav` in the same run; mixMusic should take
// at most twice as long as sox.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "TestSupport/RunProgram.hpp"

#include "VellumbrightCore/Audio/NativeMusicLevel.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"

namespace {

namespace fs = std::filesystem;

struct Workspace {
  fs::path folder;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vb-music-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", (folder / "vocals.wav").string(), "synth",
                          "15", "pinknoise", "vol", "0.4"});
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", (folder / "no_vocals.wav").string(),
                          "synth", "15", "sine", "200", "vol", "0.4"});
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

void BM_MixMusic(benchmark::State& state) {
  const fs::path folder = workspace().folder;
  for (auto _ : state) vb::mixMusic(folder / "vocals.wav", folder / "no_vocals.wav", 0.5, folder / "mixed.wav");
}

void BM_SoxMix(benchmark::State& state) {
  const fs::path folder = workspace().folder;
  for (auto _ : state) {
    vb::test::runProgram({"sox", "-m", "-v", "1", (folder / "vocals.wav").string(), "-v", "0.5",
                          (folder / "no_vocals.wav").string(), (folder / "sox.wav").string()});
  }
}

// The part of mixMusic that reads the two stems.
void BM_DecodeStems(benchmark::State& state) {
  const fs::path folder = workspace().folder;
  for (auto _ : state) {
    for (const char* name : {"vocals.wav", "no_vocals.wav"})
      benchmark::DoNotOptimize(vb::NativeVideoExporter::decode(folder / name, 0, 15 * 44100, 44100));
  }
}

BENCHMARK(BM_DecodeStems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixMusic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxMix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

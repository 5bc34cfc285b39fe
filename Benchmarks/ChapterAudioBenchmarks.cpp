// A 20-minute 128 kb/s MP3 chapter recording made with FFmpeg. The bare loops decode and
// resample with the same reader and write nothing; transcription chunks should stay within
// 1.3× of the bare 16 kHz mono loop, and cutting 10 or 1,000 take clips (the same audio in all)
// within 1.3× of the bare loop at the file's own rate and within 10 % of each other.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "SineChapterRecording.hpp"

#include "Platform/Media/AudioReader.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double recordingSeconds = 1'200;


vb::bench::SineChapterRecording& workspace() {
  static vb::bench::SineChapterRecording made("vb-audio-bench");
  return made;
}

void bareDecode(benchmark::State& state, std::optional<int> rate, std::optional<int> channels) {
  workspace();  // made before the clock starts
  for (auto _ : state) {
    vb::platform::AudioReader reader(workspace().recording, rate, channels);
    std::int64_t bytes = 0;
    while (auto samples = reader.next()) bytes += static_cast<std::int64_t>(samples->size());
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_BareDecode16kMono(benchmark::State& state) { bareDecode(state, 16'000, 1); }
void BM_BareDecodeOwnRate(benchmark::State& state) { bareDecode(state, std::nullopt, std::nullopt); }

void BM_TranscriptionChunks(benchmark::State& state) {
  const fs::path chunks = workspace().folder / "chunks";
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeChapterAudio::transcriptionChunks(workspace().recording, chunks));
}

std::vector<vb::NativeChapterAudio::ClipRequest> clipRequests(int count, const fs::path& clips) {
  fs::create_directories(clips);
  std::vector<vb::NativeChapterAudio::ClipRequest> requests;
  const double length = recordingSeconds / count;
  for (int i = 0; i < count; ++i) {
    requests.push_back({i * length, (i + 1) * length, clips / ("take-" + std::to_string(i) + ".wav")});
  }
  return requests;
}

// From the second iteration on, every clip replaces the one of the iteration before.
void BM_CutClips(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto requests = clipRequests(count, workspace().folder / ("clips-" + std::to_string(count)));
  for (auto _ : state) vb::NativeChapterAudio::cutClips(workspace().recording, requests);
}

// The same into an empty folder each time: replacing a file frees the old one's blocks, which
// on a file system that discards freed blocks at once waits for the disk, whoever deletes it.
void BM_CutClipsIntoAnEmptyFolder(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const fs::path clips = workspace().folder / ("fresh-clips-" + std::to_string(count));
  const auto requests = clipRequests(count, clips);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(clips);
    fs::create_directories(clips);
    state.ResumeTiming();
    vb::NativeChapterAudio::cutClips(workspace().recording, requests);
  }
}

}  // namespace

BENCHMARK(BM_BareDecode16kMono)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscriptionChunks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareDecodeOwnRate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CutClips)->Arg(10)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CutClipsIntoAnEmptyFolder)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

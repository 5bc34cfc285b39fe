// A take's 15 s 1080p stage video (H.264, with its own AAC sound) and a 4.7 s WAV recording, made
// with FFmpeg and espeak-ng. The studio's composition copies the picture and the first 4.7 s of
// the recording into one MOV file; it should stay within 1.5× of the ffmpeg command line copying
// the same two streams into the same kind of file, timed in the same run.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Media.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

struct StageMedia {
  StageMedia() {
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=1920x1080:rate=24:duration=15", "-f", "lavfi", "-i",
                          "sine=frequency=300:duration=15", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", video().string()});
    const fs::path spoken = dir / "spoken.wav";
    vb::test::speakTake(spoken, "The rider came over the hill at dawn, and the town woke.");
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", spoken.string(), "-af", "apad", "-t", "4.7",
                          "-c:a", "pcm_s16le", audio().string()});
  }
  fs::path video() const { return dir / "stage.mp4"; }
  fs::path audio() const { return dir / "take.wav"; }
  vb::test::TempDir dir;
};

StageMedia& media() {
  static StageMedia made;
  return made;
}

void BM_FfmpegCommandLineCopy(benchmark::State& state) {
  media();  // made before the clock starts
  const fs::path out = media().dir / "ffmpeg.mov";
  for (auto _ : state) {
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media().video().string(), "-i",
                          media().audio().string(), "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-f", "mov",
                          out.string()});
  }
}

void BM_ComposeStageVideo(benchmark::State& state) {
  media();
  const fs::path folder = media().dir / "compositions";
  fs::create_directories(folder);
  for (auto _ : state) {
    const auto made = vb::platform::Media::composeStageVideo(media().video(), media().audio(), folder);
    if (!made.withAudio) state.SkipWithError("the composition fell back");
    state.PauseTiming();
    fs::remove(made.file);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_FfmpegCommandLineCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ComposeStageVideo)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();

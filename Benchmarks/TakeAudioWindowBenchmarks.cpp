// A two-hour 44.1 kHz stereo WAV chapter recording made with FFmpeg (about 1.3 GB). The take
// audio window of a take in the middle should stay within 1.5× of cutting the same padded span
// with the clip cutter and decoding that clip once: only the window is ever decoded.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double recordingSeconds = 7'200;
constexpr double takeStart = 3'600;
constexpr double takeEnd = 3'608;
const std::string chapterID = "0b4f3c2e-7a61-4d8e-9f20-5c1a3e7b9d46";

struct Workspace {
  vb::bench::TempLibrary library{"vb-take-audio-bench"};
  fs::path media = library.root / chapterID / "media";
  fs::path recording = media / "recording.wav";
  Workspace() {
    fs::create_directories(media);
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "sine=f=220:sample_rate=44100:d=" + std::to_string(recordingSeconds), "-ac", "2", "-c:a",
                          "pcm_s16le", recording.string()});
    nlohmann::json chapter = {{"_id", chapterID},
                              {"title", "Benchmark"},
                              {"audio", {{"file", "recording.wav"}}},
                              {"duration", recordingSeconds},
                              {"shots", nlohmann::json::array({{{"id", "middle"},
                                                                {"number", 1},
                                                                {"title", "Take 1"},
                                                                {"text", "Line."},
                                                                {"role", "NARRATOR"},
                                                                {"mode", "NARRATION"},
                                                                {"start", takeStart},
                                                                {"end", takeEnd}}})}};
    vb::save(*library.engine, chapter, 0);
  }
};

Workspace& workspace() {
  static Workspace made;
  return made;
}

void BM_TakeAudioWindow(benchmark::State& state) {
  workspace();  // made before the clock starts
  for (auto _ : state) {
    const vb::NativeTakeAudioWindow window = vb::takeAudioWindow(*workspace().library.engine, chapterID, "middle", 2000);
    benchmark::DoNotOptimize(window.peaks.data());
    fs::remove(window.file);
  }
}

void BM_CutAndDecodeTheSameSpan(benchmark::State& state) {
  const fs::path clip = workspace().library.root / "span.wav";
  for (auto _ : state) {
    vb::NativeChapterAudio::cutClips(workspace().recording,
                                     {{takeStart - vb::takeAudioPadding, takeEnd + vb::takeAudioPadding, clip}});
    std::int64_t bytes = 0;
    vb::NativeChapterAudio::decode(clip, std::nullopt, std::nullopt, std::nullopt,
                                   [&](vb::NativeChapterAudio::PCM block) { bytes += static_cast<std::int64_t>(block.data.size()); });
    benchmark::DoNotOptimize(bytes);
    fs::remove(clip);
  }
}

}  // namespace

BENCHMARK(BM_CutAndDecodeTheSameSpan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeAudioWindow)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

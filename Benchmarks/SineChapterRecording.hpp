#pragma once

// A 20-minute 128 kb/s stereo MP3 chapter recording made once per benchmark program with FFmpeg,
// in a private temporary folder removed at exit.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "TestSupport/RunProgram.hpp"

namespace vb::bench {

struct SineChapterRecording {
  std::filesystem::path folder;
  std::filesystem::path recording;

  explicit SineChapterRecording(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    recording = folder / "chapter.mp3";
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=f=220:sample_rate=44100:d=1200",
                          "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", recording.string()});
  }
  ~SineChapterRecording() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  SineChapterRecording(const SineChapterRecording&) = delete;
  SineChapterRecording& operator=(const SineChapterRecording&) = delete;
};

}  // namespace vb::bench

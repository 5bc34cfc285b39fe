#pragma once
// A short spoken chapter made once per test program with espeak-ng.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport/RunProgram.hpp"

namespace vb::test {

// "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the
// boat." (22,050 Hz mono, 7.352 s of speech) padded with silence to 8.000 s. Its pauses (ffmpeg's
// silencedetect at -40 dB): 1.50-1.90, 2.50-2.76, 3.39-3.84 and 5.18-5.37 s.
inline const std::filesystem::path& spokenRecording() {
  static const std::filesystem::path made = [] {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("vb-spoken-recording-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path speech = folder / "speech.wav";
    const std::filesystem::path padded = folder / "padded.wav";
    runProgram({"espeak-ng", "-s", "150", "-w", speech.string(),
                "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the boat."});
    runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech.string(), "-af", "apad=whole_dur=8",
                padded.string()});
    return padded;
  }();
  return made;
}

}  // namespace vb::test

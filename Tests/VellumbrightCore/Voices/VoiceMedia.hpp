#pragma once
// Speech for the voice tests: espeak-ng reading a passage, cut or padded by ffmpeg to an exact
// length, made once per test program in its own temporary folder.
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb::test {

inline const std::filesystem::path& voiceMediaFolder() {
  static TempDir folder;
  return folder.path();
}

// Speech of exactly `seconds` ("mp3": 44.1 kHz mono at 128 kbit/s; "wav": 16-bit mono 44.1 kHz),
// saying `text` (long enough to fill the time) and padded with silence when it is shorter.
inline std::filesystem::path speech(double seconds, const std::string& extension,
                                    const std::string& text =
                                        "It was the best of times, it was the worst of times, it was the age of "
                                        "wisdom, it was the age of foolishness, it was the epoch of belief.") {
  const std::filesystem::path& folder = voiceMediaFolder();
  const std::string stem = std::to_string(static_cast<long long>(seconds * 1000)) + "-" +
                           std::to_string(std::hash<std::string>{}(text));
  const std::filesystem::path out = folder / (stem + "." + extension);
  if (std::filesystem::exists(out)) return out;
  const std::filesystem::path spoken = folder / (stem + "-spoken.wav");
  runProgram({"espeak-ng", "-w", spoken.string(), text});
  std::vector<std::string> arguments{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", spoken.string(),
                                     "-af", "apad", "-t", std::to_string(seconds), "-ar", "44100", "-ac", "1"};
  if (extension == "mp3") {
    arguments.insert(arguments.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
  } else {
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
  }
  arguments.push_back(out.string());
  runProgram(arguments);
  return out;
}

}  // namespace vb::test

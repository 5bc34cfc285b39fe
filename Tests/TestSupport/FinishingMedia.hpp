#pragma once
// Media for the render finishing tests, made with the tools a user's renderer would stand for:
// ffmpeg's test picture as a rendered clip, espeak-ng as a take's recording. And what the tests
// read back from a finished video: its streams through ffprobe, its frames as grey pictures.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb::test {

// A rendered clip: 320×180 at 24 frames a second, H.264, `seconds` long; with `toneHz` a sine at
// that pitch (peak 0.5) as its AAC sound.
inline void makeRenderedClip(const std::filesystem::path& file, double seconds, int toneHz = 0) {
  const std::string length = std::to_string(seconds);
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=320x180:rate=24:duration=" + length};
  if (toneHz > 0) {
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i",
                                       "aevalsrc=0.5*sin(2*PI*" + std::to_string(toneHz) + "*t):s=48000:d=" + length,
                                       "-c:a", "aac", "-b:a", "192k"});
  }
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
  runProgram(arguments);
}

// A take's recording: espeak-ng speaking a line (mono, 22,050 Hz WAV).
inline void speakTake(const std::filesystem::path& file, const std::string& text = "The rider came over the hill at dawn.") {
  runProgram({"espeak-ng", "-w", file.string(), text});
}

// A sine of `peak` at `hz`, `seconds` long, as a 48 kHz float WAV of `channels` channels.
inline std::vector<float> sine(double hz, double seconds, float peak, int channels) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * 48000));
  std::vector<float> samples;
  samples.reserve(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float value = peak * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0));
    for (int c = 0; c < channels; ++c) samples.push_back(value);
  }
  return samples;
}

// ffprobe's view of a file: {"streams": [{"codec_type", "codec_name", "channels", "sample_rate",
// "nb_frames"}...], "format": {"duration"}}.
// Other `entries` ask for other fields.
inline nlohmann::json probeMedia(
    const std::filesystem::path& file,
    const std::string& entries = "stream=codec_type,codec_name,channels,sample_rate,nb_frames:format=duration") {
  TempDir dir;
  const auto report = dir / "probe.json";
  runProgram({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "json", "-o", report.string(), file.string()});
  return nlohmann::json::parse(readFile(report));
}

inline std::vector<nlohmann::json> streamsOf(const nlohmann::json& probe, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& stream : probe.value("streams", nlohmann::json::array())) {
    if (stream.value("codec_type", "") == type) found.push_back(stream);
  }
  return found;
}

// Every picture frame of a video as 8-bit grey, `width` × `height` bytes each.
inline std::vector<std::string> greyFrames(const std::filesystem::path& file, int width = 320, int height = 180) {
  TempDir dir;
  const auto grey = dir / "frames.grey";
  runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray",
              grey.string()});
  const std::string bytes = readFile(grey);
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) frames.push_back(bytes.substr(at, size));
  return frames;
}

// The mean absolute difference of two grey frames, 0 to 255.
inline double frameDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    total += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return total / static_cast<double>(a.size());
}

}  // namespace vb::test

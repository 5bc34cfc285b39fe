#pragma once
// Writes a 32-bit float WAV file, so tests can place exact sample values.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/TempDir.hpp"

namespace vb::test {

// `samples` are interleaved over `channels`.
inline void writeFloatWave(const std::filesystem::path& path, const std::vector<float>& samples, int rate = 48000,
                           int channels = 2) {
  auto put = [](std::string& out, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string bytes = "RIFF";
  put(bytes, 36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  put(bytes, 16, 4);
  put(bytes, 3, 2);  // IEEE float
  put(bytes, static_cast<std::uint32_t>(channels), 2);
  put(bytes, static_cast<std::uint32_t>(rate), 4);
  put(bytes, static_cast<std::uint32_t>(rate * channels * 4), 4);
  put(bytes, static_cast<std::uint32_t>(channels * 4), 2);
  put(bytes, 32, 2);
  bytes += "data";
  put(bytes, dataBytes, 4);
  for (float sample : samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &sample, 4);
    put(bytes, bits, 4);
  }
  writeFile(path, bytes);
}

}  // namespace vb::test

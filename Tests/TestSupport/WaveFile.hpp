#pragma once
// Reads the format and the samples of a 16-bit PCM WAV file, chunk by chunk, checking that its
// sizes add up.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vb::test {

struct Wave {
  int format = 0;  // 1 for PCM, 0xFFFE for the extensible form
  int channels = 0;
  int rate = 0;
  int bits = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

inline std::uint32_t littleEndian(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int index = width - 1; index >= 0; --index)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(index)));
  return value;
}

inline Wave readWave(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    throw std::runtime_error("not a WAV file");
  EXPECT_EQ(littleEndian(bytes, 4, 4), bytes.size() - 8);
  Wave wave;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = littleEndian(bytes, at + 4, 4);
    if (id == "fmt ") {
      wave.format = static_cast<int>(littleEndian(bytes, at + 8, 2));
      wave.channels = static_cast<int>(littleEndian(bytes, at + 10, 2));
      wave.rate = static_cast<int>(littleEndian(bytes, at + 12, 4));
      wave.bits = static_cast<int>(littleEndian(bytes, at + 22, 2));
    } else if (id == "data") {
      EXPECT_EQ(at + 8 + size, bytes.size());
      wave.samples.resize(size / 2);
      for (std::size_t index = 0; index < wave.samples.size(); ++index)
        wave.samples[index] = static_cast<std::int16_t>(littleEndian(bytes, at + 8 + 2 * index, 2));
    }
    at += 8 + size + (size & 1);
  }
  return wave;
}

}  // namespace vb::test

#pragma once
// Board pictures drawn by FFmpeg for the storyboard suites: one lavfi filter graph rendered to a
// single PNG frame.
#include <cstdint>
#include <string>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb::test {

// The first frame of `graph` (a lavfi source and its filters) encoded as the file type of
// `suffix` (".png", ".jpg", ".webp").
inline std::string ffmpegImage(const std::string& graph, const std::string& suffix) {
  TempDir dir;
  const auto file = dir / ("board" + suffix);
  runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", "1", "-y", file.string()});
  return readFile(file);
}

// The first frame of `graph` as PNG bytes.
inline std::string ffmpegPNG(const std::string& graph) { return ffmpegImage(graph, ".png"); }

// Grey noise of luma 0 to 213 (never near white), `width` x `height`, as RGB.
inline std::string noise(int width, int height) {
  return "nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
         ":r=25,format=gray,geq=lum='random(1)*213',format=rgb24";
}

// A board of `columns` x `rows` panels of light grey noise (luma 128 to 255), each `width` x
// `height`, on black, with margins and gutters of `gap`.
inline std::string lightGrid(int width, int height, int columns, int rows, int gap, const std::string& suffix = ".png") {
  return ffmpegImage("nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":r=25,format=gray,geq=lum='128+random(1)*127',format=rgb24,tile=" + std::to_string(columns) +
                         "x" + std::to_string(rows) + ":margin=" + std::to_string(gap) +
                         ":padding=" + std::to_string(gap) + ":color=black",
                     suffix);
}

// A small real PNG whose header is rewritten to declare `width` x `height` pixels (its checksum
// mended), while its pixel data stays that of 8 x 8: only a decoder that ignores the header's
// size would get past it.
inline std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
  std::string png = encodedImage(".png", 8, 8);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) png[at + b] = static_cast<char>((value >> (24 - 8 * b)) & 0xff);
  };
  put(16, width);
  put(20, height);
  // The IHDR chunk's CRC-32 covers its type and data: bytes 12 to 28.
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t at = 12; at < 29; ++at) {
    crc ^= static_cast<std::uint8_t>(png[at]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xffffffffu);
  return png;
}

}  // namespace vb::test

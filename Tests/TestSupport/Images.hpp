#pragma once
// Small images made on the spot with libvips, for tests that need real image files.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include <vips/vips8>

namespace vb::test {

// Encodes a small RGB picture in the format of `suffix` (".png", ".jpg", ".webp", ".tif", ...).
inline std::string encodedImage(const std::string& suffix, int width = 8, int height = 6) {
  if (VIPS_INIT("vellumbright-tests") != 0) throw std::runtime_error("libvips did not start");
  vips::VImage picture = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 128;
  void* buffer = nullptr;
  size_t size = 0;
  picture.cast(VIPS_FORMAT_UCHAR).write_to_buffer(suffix.c_str(), &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// A picture file of width x height whose left half is red and right half blue, in the format of
// the file's suffix; `orientation` (1 to 8, EXIF) is stored with it when above 1.
inline void writeHalvesPicture(const std::string& file, int width, int height, int orientation = 1) {
  if (VIPS_INIT("vellumbright-tests") != 0) throw std::runtime_error("libvips did not start");
  auto solid = [](int w, int h, std::vector<double> colour) {
    return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + colour).cast(VIPS_FORMAT_UCHAR);
  };
  vips::VImage picture = solid(width, height, {255, 0, 0}).insert(solid(width - width / 2, height, {0, 0, 255}), width / 2, 0);
  picture = picture.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (orientation > 1) picture.set("orientation", orientation);
  const bool png = file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0;
  picture.write_to_file((file + (png ? "[compression=1]" : "")).c_str());
}

// A 1 x 1 GIF, written out by hand.
inline std::string gifImage() {
  static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                                      0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG whose header declares width x height but that holds (almost) no pixel data: decoding
// it would fail, reading its header does not.
inline std::string declaredPNG(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         pngChunk("IEND", "");
}

}  // namespace vb::test

#pragma once
// Small images made on the spot with libvips, for tests that need real image files.
#include <cstdlib>
#include <stdexcept>
#include <string>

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

// A 1 x 1 GIF, written out by hand.
inline std::string gifImage() {
  static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                                      0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

}  // namespace vb::test

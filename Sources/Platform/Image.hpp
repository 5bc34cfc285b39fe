#pragma once
// Image services over libvips.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vb::platform {

// What the header of encoded image bytes declares, read without decoding any pixel.
struct ImageHeader {
  std::string format;  // named by libvips's loader: "png", "jpeg", "webp", "gif", "tiff", "heif", ...
  std::int64_t width = 0;
  std::int64_t height = 0;

  std::int64_t pixels() const { return width * height; }
};

struct Image {
  // Most pixels a picture may declare and still be decoded: a larger header could make the
  // decoder allocate gigabytes for a file of a few bytes.
  static constexpr std::int64_t maxPixels = 100'000'000;

  // The container format of encoded image bytes. Only when the bytes open as an image: none for
  // other bytes (text, nothing, a broken header).
  static std::optional<std::string> format(std::string_view bytes);
  // The format and pixel size of the first image; none where `format` gives none.
  static std::optional<ImageHeader> header(std::string_view bytes);
};

}  // namespace vb::platform

#pragma once
// Image services over libvips.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Bitmap.hpp"

namespace vb::platform {

// What fitting a picture to a size could not do.
struct ImageError : std::runtime_error {
  enum class Kind {
    unreadable,  // the bytes hold no image, or one over the pixel cap
    prepare,     // the fitted picture could not be made
    encode,      // the PNG could not be written
  };
  Kind kind;
  ImageError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind(kind) {}
};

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
  // Starts libvips, once per process: empty when it runs, else the reason it could not start.
  // Every wrapper over libvips asks here first and throws its own error with the reason.
  static const std::string& libraryFailure();
  using Header = ImageHeader;

  // The first image of `bytes` stretched to exactly width x height (its aspect ratio not kept,
  // nothing cropped), as 8-bit sRGB with alpha, encoded as PNG. Pictures over `maxPixels` are
  // refused from their header (ImageError::Kind::unreadable).
  static std::string stretchedPNG(std::string_view bytes, int width, int height);

  // The first image of the picture file `file`, made from the full image (never a preview
  // embedded in the file), shrunk so that its longer side is at most `longestSide` (a smaller
  // picture keeps its size) and turned upright by its stored orientation: 8-bit sRGB with
  // alpha (4 bands), opaque where the file has no alpha. The header is read first: a missing
  // file, one that is no picture, or a picture over `maxPixels` is refused before any pixel is
  // decoded (ImageError::Kind::unreadable), as is data broken past its header.
  static Bitmap thumbnail(const std::filesystem::path& file, int longestSide);
};

}  // namespace vb::platform

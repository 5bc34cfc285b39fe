#pragma once
// Decoded pictures for sending on and laying out: bounded thumbnails made straight from the
// file (upright, never enlarged), sheets that place several of them on white, and JPEG files of
// the result. Over libvips; the pixels stay with the library.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Image.hpp"

namespace vb::platform {

// The image library could not read, make or write a picture. The message is the library's
// own, for logs only.
struct PictureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An 8-bit sRGB picture (with alpha when the file has one), held in memory.
class Picture {
 public:
  // The first image of `bytes`, shrunk so that its longer side is at most `longestSide` and
  // turned upright by its stored orientation; a smaller picture keeps its size. Made from the
  // full image, never from an embedded preview. A header declaring more than `maxPixels` pixels
  // is refused before any pixel is decoded.
  // Only the header is read here. The bytes are borrowed, not copied: they must stay alive and
  // unchanged until the thumbnail is encoded or `decoded()`, which reads them (once) and is
  // where a file broken past its header fails.
  static Picture thumbnail(std::string_view bytes, int longestSide, std::int64_t maxPixels = Image::maxPixels);
  // The picture with its pixels decoded into memory; fails when they cannot be read.
  Picture decoded() const;

  // Where one picture goes on a sheet: its top-left corner and drawn size, in sheet pixels,
  // unrounded.
  struct Placement {
    const Picture* picture = nullptr;
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
  };
  // An opaque white sheet of width x height with each picture drawn at its place (transparent
  // parts show the white), resampled with a high-quality interpolator where its drawn size or
  // place is not whole pixels. A picture whose place lies partly outside its `panelSize` square
  // at whole-pixel `panelLeft` / `panelTop` is cut at the square. The sheet's pixels are made
  // when it is encoded.
  struct Panel {
    Placement placement;
    int panelLeft = 0;
    int panelTop = 0;
    int panelSize = 0;
  };
  static Picture sheet(int width, int height, const std::vector<Panel>& panels);

  int width() const;
  int height() const;
  int bands() const;

  // A JPEG file of the picture at `quality` (1 to 100); any alpha is dropped onto white.
  std::string jpeg(int quality) const;

 private:
  struct Data;
  explicit Picture(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace vb::platform

#pragma once
// Images in memory and the few pixel operations the keyframe editor composes, over libvips:
// decoding under a pixel cap, PNG encoding, stretching, a grayscale disc dilation, a Gaussian
// blur, a mask blend and masked fill and clear.
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vb::platform {

// 8-bit samples, `bands` per pixel (1: gray, 4: sRGB red, green, blue and straight alpha),
// row after row with no padding.
struct Bitmap {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string pixels;

  std::uint8_t at(int x, int y, int band = 0) const {
    return static_cast<std::uint8_t>(pixels[(static_cast<std::size_t>(y) * width + x) * bands + band]);
  }
  bool empty() const { return width <= 0 || height <= 0; }
};

// The image library could not do what was asked (unreadable bytes, a picture over the pixel
// cap, an encoder or filter failure). The message is the library's own, for logs only.
struct BitmapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace Bitmaps {

// The most pixels a picture from outside (an image service, the user) may have to be decoded.
inline constexpr std::int64_t pixelCap = 100'000'000;

// Decodes the first image of `bytes` into `bands` 1 (gray; any alpha flattened onto black) or
// 4 (sRGB RGBA; opaque where the image has no alpha). The size is read from the header first:
// a picture of more than `maxPixels` pixels is refused before any pixel is decoded.
Bitmap decode(std::string_view bytes, int bands, std::int64_t maxPixels);

// Draws the first image of `bytes` as 8-bit sRGB (through its embedded ICC profile when it has
// one) red, green, blue and alpha with the colours premultiplied by alpha, so a fully
// transparent pixel reads black; an image without alpha is opaque. `size` is called first with
// the size read from the header; a picture of more than `maxPixels` pixels is refused there, as
// are bytes that do not open, before any pixel is decoded. `size` returning false stops there
// too, without an error. Then `row` gets each row from the top: `width` x 4 bytes.
void drawRows(std::string_view bytes, std::int64_t maxPixels, const std::function<bool(int width, int height)>& size,
              const std::function<void(int y, const std::uint8_t* rgba)>& row);

// The part of the bitmap from (x, y), `width` x `height`; it must lie inside the bitmap.
Bitmap crop(const Bitmap& bitmap, int x, int y, int width, int height);

// A standard PNG file of the bitmap.
std::string png(const Bitmap& bitmap);

// Resized to exactly width x height, with separate horizontal and vertical factors.
Bitmap stretch(const Bitmap& bitmap, int width, int height);

// A grayscale dilation (the largest value within a disc of `radius` pixels); the edges are
// extended by copying, so the border adds nothing.
Bitmap dilate(const Bitmap& gray, int radius);

// A Gaussian blur of standard deviation `sigma`; the kernel is cut where it falls below
// `minAmplitude`, and the edges are extended by copying.
Bitmap blur(const Bitmap& gray, double sigma, double minAmplitude);

// top x m + bottom x (1 - m) per sample, m being the gray `mask` (0 black, 1 white); all three
// of one size, `top` and `bottom` of the same bands.
Bitmap blend(const Bitmap& top, const Bitmap& bottom, const Bitmap& mask);

// An RGBA bitmap with `colour` painted over it through the gray `mask`, as a clip would.
Bitmap fill(const Bitmap& rgba, const Bitmap& mask, std::array<std::uint8_t, 4> colour);

// An RGBA bitmap cleared through the gray `mask`: its alpha scaled by 1 - m.
Bitmap clear(const Bitmap& rgba, const Bitmap& mask);

// An RGBA bitmap of exactly width x height covered by `rgba`: scaled by the larger of the two
// factors, so it keeps its proportions, centred, and cut equally on both sides where it
// overflows. Resampled with premultiplied alpha and a high-quality (Lanczos) kernel.
Bitmap cover(const Bitmap& rgba, int width, int height);

// An opaque RGBA bitmap of one colour.
Bitmap solid(int width, int height, std::array<std::uint8_t, 4> colour);

}  // namespace Bitmaps
}  // namespace vb::platform

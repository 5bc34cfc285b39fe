#include "Platform/Image/Picture.hpp"

#include "Platform/Image.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <vips/vips8>

#include "Platform/Image/VipsSteps.hpp"

namespace vb::platform {

using vips::VImage;

struct Picture::Data {
  // The pictures a sheet is drawn from, kept while the sheet's pixels may still be made.
  std::vector<std::shared_ptr<const Data>> sources;
  VImage image;
};

namespace {

// Runs one libvips step, turning its errors into PictureError.
template <class F>
auto guarded(F&& step) {
  return vipsSteps::guarded<PictureError>(std::forward<F>(step));
}

// 8-bit sRGB with an alpha band, premultiplied (as floats), for resampling without dark fringes.
VImage premultipliedRGBA(VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.bands() < 3)
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 3) image = image.bandjoin_const({255});
  if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
  return image.premultiply();
}

// How much of each of `size` pixels a span from `start` of `length` covers, 0 to 1: a row of
// them (`across`) or a column.
VImage coverage(double start, double length, int size, bool across) {
  std::vector<float> amounts(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    const double covered = std::min<double>(i + 1, start + length) - std::max<double>(i, start);
    amounts[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(covered, 0.0, 1.0));
  }
  VipsImage* made = vips_image_new_from_memory_copy(amounts.data(), amounts.size() * sizeof(float), across ? size : 1,
                                                    across ? 1 : size, 1, VIPS_FORMAT_FLOAT);
  if (!made) throw vips::VError();
  return VImage(made);
}

}  // namespace

Picture Picture::thumbnail(std::string_view bytes, int longestSide, std::int64_t maxPixels) {
  if (bytes.empty()) throw PictureError("There are no image bytes.");
  if (longestSide <= 0) throw PictureError("A thumbnail needs a size.");
  const auto header = Image::header(bytes);
  if (!header) throw PictureError("The bytes hold no image the image library reads.");
  if (header->pixels() > maxPixels) throw PictureError("The image is larger than the pixel cap.");
  return guarded([&] {
    // Auto-rotation is the thumbnail's default; "down" never enlarges.
    VipsImage* made = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &made, longestSide, "size", VIPS_SIZE_DOWN,
                              nullptr) != 0) {
      throw vips::VError();
    }
    VImage image(made);
    // Gray, 16-bit and CMYK pictures become 8-bit sRGB.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return Picture(std::make_shared<const Data>(Data{{}, image}));
  });
}

Picture Picture::decoded() const {
  if (!data_) throw PictureError("There is no picture to decode.");
  return guarded([&] { return Picture(std::make_shared<const Data>(Data{{}, data_->image.copy_memory()})); });
}

Picture Picture::sheet(int width, int height, const std::vector<Panel>& panels) {
  if (width <= 0 || height <= 0) throw PictureError("A sheet needs a width and a height.");
  return guarded([&] {
    VImage sheet = VImage::black(width, height, VImage::option()->set("bands", 3)) + 255;
    sheet = sheet.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::vector<std::shared_ptr<const Data>> sources;
    for (const Panel& panel : panels) {
      const Placement& place = panel.placement;
      if (!place.picture || !place.picture->data_ || panel.panelSize <= 0) continue;
      sources.push_back(place.picture->data_);
      const VImage& source = place.picture->data_->image;
      const double sx = place.width / source.width();
      const double sy = place.height / source.height();
      const double left = place.left - panel.panelLeft;
      const double top = place.top - panel.panelTop;
      const bool whole = left == std::floor(left) && top == std::floor(top);
      if (sx == 1 && sy == 1 && whole && left >= 0 && top >= 0 && left + source.width() <= panel.panelSize &&
          top + source.height() <= panel.panelSize) {
        // Drawn at its own size on whole pixels: laid on white as it is, nothing resampled.
        VImage plain = source;
        if (plain.has_alpha()) {
          plain = plain.flatten(VImage::option()->set("background", std::vector<double>{255}));
          plain = plain.cast(VIPS_FORMAT_UCHAR);
        }
        sheet = sheet.insert(plain, panel.panelLeft + static_cast<int>(left), panel.panelTop + static_cast<int>(top));
        continue;
      }
      // Drawn into its own panel square so that the picture's edges fall at the unrounded
      // place: pixel centres of the source land where the area mapping puts them. The edges are
      // smeared outward and then cut by the picture's exact coverage of each panel pixel, so a
      // border pixel is part picture, part white, and no pixel inside is dimmed.
      VImage drawn = premultipliedRGBA(source.copy_memory())
                         .affine({sx, 0, 0, sy}, VImage::option()
                                                     ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                                                     ->set("oarea", std::vector<int>{0, 0, panel.panelSize, panel.panelSize})
                                                     ->set("odx", left - 0.5 + 0.5 * sx)
                                                     ->set("ody", top - 0.5 + 0.5 * sy)
                                                     ->set("extend", VIPS_EXTEND_COPY));
      const VImage across = coverage(left, place.width, panel.panelSize, true).zoom(1, panel.panelSize);
      const VImage down = coverage(top, place.height, panel.panelSize, false).zoom(panel.panelSize, 1);
      drawn = drawn * (across * down);
      VImage colour = drawn.extract_band(0, VImage::option()->set("n", 3));
      VImage alpha = drawn.extract_band(3);
      VImage over = colour + (255.0 - alpha);
      over = (over + 0.5).cast(VIPS_FORMAT_UCHAR);
      sheet = sheet.insert(over, panel.panelLeft, panel.panelTop);
    }
    sheet = sheet.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return Picture(std::make_shared<const Data>(Data{std::move(sources), sheet}));
  });
}

int Picture::width() const { return data_ ? data_->image.width() : 0; }
int Picture::height() const { return data_ ? data_->image.height() : 0; }
int Picture::bands() const { return data_ ? data_->image.bands() : 0; }

std::string Picture::jpeg(int quality) const {
  if (!data_) throw PictureError("There is no picture to encode.");
  return guarded([&] {
    VImage image = data_->image;
    if (image.has_alpha()) image = image.flatten(VImage::option()->set("background", std::vector<double>{255}));
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, VImage::option()->set("Q", quality));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
  });
}

}  // namespace vb::platform

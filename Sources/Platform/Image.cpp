#include "Platform/Image.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <vips/vips8>

#include "Platform/Image/VipsSteps.hpp"

namespace vb::platform {
namespace {

using vips::VImage;

// "VipsForeignLoadPngBuffer" has the nickname "pngload_buffer": the format is what precedes "load".
std::optional<std::string> formatOfLoader(const char* loader) {
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (!nickname) return std::nullopt;
  std::string_view name(nickname);
  const auto cut = name.find("load");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::string(name.substr(0, cut));
}

}  // namespace

std::optional<ImageHeader> Image::header(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  vipsSteps::start<std::runtime_error>();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  auto format = formatOfLoader(loader);
  if (!format) return std::nullopt;
  // The signature alone is not enough: the header must open as an image with pixels. Opening
  // reads the header only.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  ImageHeader header{*format, vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  if (header.width <= 0 || header.height <= 0) return std::nullopt;
  return header;
}

const std::string& Image::libraryFailure() {
  static const std::string failure = [] {
    if (VIPS_INIT("vellumbright") == 0) return std::string();
    std::string reason = vips_error_buffer();
    vips_error_clear();
    return reason.empty() ? std::string("libvips did not say why") : reason;
  }();
  return failure;
}

std::optional<std::string> Image::format(std::string_view bytes) {
  auto found = header(bytes);
  if (!found) return std::nullopt;
  return std::move(found->format);
}

std::string Image::stretchedPNG(std::string_view bytes, int width, int height) {
  if (width <= 0 || height <= 0) throw ImageError(ImageError::Kind::prepare, "A picture needs a width and a height.");
  const auto found = header(bytes);
  if (!found) throw ImageError(ImageError::Kind::unreadable, "The bytes hold no image.");
  if (static_cast<std::int64_t>(found->width) * found->height > maxPixels) {
    throw ImageError(ImageError::Kind::unreadable, "The image is larger than the pixel cap.");
  }
  VImage image;
  try {
    image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                    VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::unreadable, error.what());
  }
  try {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    const bool alpha = image.bands() == 4;
    if (image.width() != width || image.height() != height) {
      // Scaled premultiplied, so transparent pixels lend no colour to their neighbours.
      if (alpha) image = image.premultiply();
      image = image.resize(static_cast<double>(width) / image.width(),
                           VImage::option()->set("vscale", static_cast<double>(height) / image.height()));
      if (alpha) image = image.unpremultiply();
      if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
      // Rounding can leave the result a pixel off; the size asked for is exact.
      if (image.width() != width || image.height() != height) {
        image = image.embed(0, 0, std::max(width, image.width()), std::max(height, image.height()),
                            VImage::option()->set("extend", VIPS_EXTEND_COPY))
                    .crop(0, 0, width, height);
      }
    }
    // An opaque picture gets its alpha after scaling: nothing to scale there.
    if (!alpha) image = image.bandjoin_const({255});
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::prepare, error.what());
  }
  try {
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    std::string png(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return png;
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::encode, error.what());
  }
}

Bitmap Image::thumbnail(const std::filesystem::path& file, int longestSide) {
  if (longestSide <= 0) throw ImageError(ImageError::Kind::prepare, "A thumbnail needs a size.");
  vipsSteps::start<std::runtime_error>();
  // A source on the file itself: a file name would be read for load options ("name.png[page=2]").
  VipsSource* source = vips_source_new_from_file(file.c_str());
  if (!source) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::unreadable, "The file cannot be opened.");
  }
  struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
  };
  std::unique_ptr<VipsSource, Unref> held(source);
  if (!vips_foreign_find_load_source(source)) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::unreadable, "The file holds no image.");
  }
  {
    // Opening reads the header only.
    VipsImage* header = vips_image_new_from_source(source, "", nullptr);
    if (!header) {
      vips_error_clear();
      throw ImageError(ImageError::Kind::unreadable, "The file holds no image.");
    }
    const std::int64_t width = vips_image_get_width(header);
    const std::int64_t height = vips_image_get_height(header);
    g_object_unref(header);
    if (width <= 0 || height <= 0) throw ImageError(ImageError::Kind::unreadable, "The file holds no image.");
    if (width * height > maxPixels) throw ImageError(ImageError::Kind::unreadable, "The image is larger than the pixel cap.");
  }
  try {
    // Auto-rotation is the thumbnail's default; "down" never enlarges.
    VipsImage* made = nullptr;
    if (vips_thumbnail_source(source, &made, longestSide, "size", VIPS_SIZE_DOWN, nullptr) != 0) throw vips::VError();
    VImage image(made);
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.bands() < 3)
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() == 3) image = image.bandjoin_const({255});
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    Bitmap bitmap;
    size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    bitmap.pixels.assign(static_cast<const char*>(pixels), size);
    g_free(pixels);
    bitmap.width = image.width();
    bitmap.height = image.height();
    bitmap.bands = 4;
    return bitmap;
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw ImageError(ImageError::Kind::unreadable, error.what());
  }
}

}  // namespace vb::platform

#include "Platform/Bitmap.hpp"

#include "Platform/Image.hpp"

#include <cmath>
#include <algorithm>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include <vips/vips8>

#include "Platform/Image/VipsSteps.hpp"

namespace vb::platform::Bitmaps {
namespace {

using vips::VImage;

// Runs one libvips step, turning its errors into BitmapError.
template <class F>
auto guarded(F&& step) {
  return vipsSteps::guarded<BitmapError>(std::forward<F>(step));
}

// A view of the bitmap's pixels; the bitmap must outlive the image and its pipeline.
VImage view(const Bitmap& bitmap) {
  if (bitmap.empty() || bitmap.bands <= 0 ||
      bitmap.pixels.size() != static_cast<std::size_t>(bitmap.width) * bitmap.height * bitmap.bands) {
    throw BitmapError("The bitmap's size does not match its pixels.");
  }
  VImage image = VImage::new_from_memory(const_cast<char*>(bitmap.pixels.data()), bitmap.pixels.size(), bitmap.width,
                                         bitmap.height, bitmap.bands, VIPS_FORMAT_UCHAR);
  return image.copy(VImage::option()->set("interpretation",
                                          bitmap.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// Renders the pipeline into a new bitmap.
Bitmap render(VImage image) {
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  void* memory = image.write_to_memory(&size);
  Bitmap bitmap{image.width(), image.height(), image.bands(), std::string(static_cast<const char*>(memory), size)};
  g_free(memory);
  return bitmap;
}

// Rounds a real-valued result to the nearest 8-bit sample.
VImage toBytes(const VImage& real) { return (real + 0.5).cast(VIPS_FORMAT_UCHAR); }

VImage unit(const VImage& mask) { return mask.cast(VIPS_FORMAT_FLOAT) / 255.0; }

VImage larger(const VImage& a, const VImage& b) { return (a > b).ifthenelse(a, b); }

VImage extended(const VImage& image, int margin) {
  return image.embed(margin, margin, image.width() + 2 * margin, image.height() + 2 * margin,
                     VImage::option()->set("extend", VIPS_EXTEND_COPY));
}

void sameSize(const Bitmap& a, const Bitmap& b) {
  if (a.width != b.width || a.height != b.height) throw BitmapError("The bitmaps differ in size.");
}

}  // namespace

Bitmap decode(std::string_view bytes, int bands, std::int64_t maxPixels) {
  if (bands != 1 && bands != 4) throw BitmapError("Only gray and RGBA bitmaps are decoded.");
  if (bytes.empty()) throw BitmapError("There are no image bytes.");
  return guarded([&] {
    // Opening reads the header only; pixels are decoded when the bitmap is rendered below.
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                           VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const std::int64_t pixels = static_cast<std::int64_t>(image.width()) * image.height();
    if (image.width() <= 0 || image.height() <= 0 || pixels > maxPixels) {
      throw BitmapError("The image is larger than the pixel cap.");
    }
    if (bands == 1) {
      if (image.has_alpha()) image = image.flatten(VImage::option()->set("background", std::vector<double>{0}));
      image = image.colourspace(VIPS_INTERPRETATION_B_W);
      if (image.bands() > 1) image = image.extract_band(0);
    } else {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
      if (image.bands() == 3) image = image.bandjoin_const({255});
      if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    }
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return render(image);
  });
}

void drawRows(std::string_view bytes, std::int64_t maxPixels, const std::function<bool(int width, int height)>& size,
              const std::function<void(int y, const std::uint8_t* rgba)>& row) {
  if (bytes.empty()) throw BitmapError("There are no image bytes.");
  guarded([&] {
    // Opening reads the header only; pixels are decoded once the size has passed.
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                           VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > maxPixels) {
      throw BitmapError("The image is larger than the pixel cap.");
    }
    if (size && !size(width, height)) return;
    std::optional<VImage> converted;
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
      try {
        converted = image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8));
      } catch (const vips::VError&) {
        vips_error_clear();  // a profile that does not load: the colours are read as tagged
      }
    }
    image = converted ? *converted : image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    // Premultiplying an opaque picture changes nothing, so only pictures with alpha pay for it;
    // opaque ones get their alpha per row below.
    if (image.bands() == 4) {
      image = image.premultiply().cast(VIPS_FORMAT_UCHAR);
    } else if (image.bands() < 3) {
      image = image.bandjoin({image, image}).extract_band(0, VImage::option()->set("n", 3));
    }
    // Rendered in one go on libvips's worker threads; row by row through a region is several
    // times slower for the same pixels.
    size_t drawnBytes = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&drawnBytes), &g_free);
    const int bands = image.bands();
    if (drawnBytes != static_cast<std::size_t>(width) * height * bands) throw BitmapError("The image did not draw whole.");
    const auto* pixels = static_cast<const std::uint8_t*>(memory.get());
    std::vector<std::uint8_t> opaque(bands == 4 ? 0 : static_cast<std::size_t>(width) * 4, 255);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* line = pixels + static_cast<std::size_t>(y) * width * bands;
      if (bands == 4) {
        row(y, line);
        continue;
      }
      for (int x = 0; x < width; ++x) {
        opaque[static_cast<std::size_t>(x) * 4] = line[x * 3];
        opaque[static_cast<std::size_t>(x) * 4 + 1] = line[x * 3 + 1];
        opaque[static_cast<std::size_t>(x) * 4 + 2] = line[x * 3 + 2];
      }
      row(y, opaque.data());
    }
  });
}

Bitmap crop(const Bitmap& bitmap, int x, int y, int width, int height) {
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > bitmap.width - width || y > bitmap.height - height) {
    throw BitmapError("The crop lies outside the bitmap.");
  }
  return guarded([&] { return render(view(bitmap).extract_area(x, y, width, height)); });
}

std::string png(const Bitmap& bitmap) {
  return guarded([&] {
    void* buffer = nullptr;
    size_t size = 0;
    view(bitmap).write_to_buffer(".png", &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
  });
}

Bitmap stretch(const Bitmap& bitmap, int width, int height) {
  if (width <= 0 || height <= 0) throw BitmapError("A bitmap needs a width and a height.");
  if (bitmap.width == width && bitmap.height == height) return bitmap;
  return guarded([&] {
    VImage image = view(bitmap).resize(static_cast<double>(width) / bitmap.width,
                                       VImage::option()->set("vscale", static_cast<double>(height) / bitmap.height));
    // Rounding can leave the result a pixel off; the size asked for is exact.
    if (image.width() != width || image.height() != height) {
      image = image.embed(0, 0, std::max(width, image.width()), std::max(height, image.height()),
                          VImage::option()->set("extend", VIPS_EXTEND_COPY))
                  .crop(0, 0, width, height);
    }
    return render(image);
  });
}

Bitmap dilate(const Bitmap& gray, int radius) {
  if (gray.bands != 1) throw BitmapError("Only a gray bitmap is dilated.");
  if (radius <= 0) return gray;
  return guarded([&] {
    VImage wide = extended(view(gray), radius);
    // The disc is the union of the rectangles (2w + 1) x (2dy + 1) with w the disc's half width
    // at row dy: the largest value over the disc is the largest of their rank maxima.
    std::optional<VImage> result;
    for (int dy = 0; dy <= radius; ++dy) {
      const int w = static_cast<int>(std::floor(std::sqrt(static_cast<double>(radius * radius - dy * dy)) + 1e-9));
      const int across = 2 * w + 1;
      const int down = 2 * dy + 1;
      VImage maximum = wide.rank(across, down, across * down - 1);
      result = result ? larger(*result, maximum) : maximum;
    }
    return render(result->crop(radius, radius, gray.width, gray.height));
  });
}

Bitmap blur(const Bitmap& gray, double sigma, double minAmplitude) {
  if (gray.bands != 1) throw BitmapError("Only a gray bitmap is blurred.");
  if (sigma <= 0) return gray;
  return guarded([&] {
    // Wider than the kernel, whose half width is where exp(-x^2 / 2 sigma^2) reaches the cut.
    const int margin = static_cast<int>(std::ceil(sigma * std::sqrt(2 * std::log(1 / std::max(minAmplitude, 1e-6))))) + 2;
    VImage blurred = extended(view(gray), margin).gaussblur(sigma, VImage::option()->set("min_ampl", minAmplitude));
    return render(blurred.crop(margin, margin, gray.width, gray.height));
  });
}

Bitmap blend(const Bitmap& top, const Bitmap& bottom, const Bitmap& mask) {
  sameSize(top, bottom);
  sameSize(top, mask);
  if (top.bands != bottom.bands || mask.bands != 1) throw BitmapError("The bitmaps of a blend do not match.");
  return guarded([&] {
    VImage m = unit(view(mask));
    VImage mixed = view(top).cast(VIPS_FORMAT_FLOAT) * m + view(bottom).cast(VIPS_FORMAT_FLOAT) * (1.0 - m);
    return render(toBytes(mixed));
  });
}

Bitmap fill(const Bitmap& rgba, const Bitmap& mask, std::array<std::uint8_t, 4> colour) {
  sameSize(rgba, mask);
  if (rgba.bands != 4 || mask.bands != 1) throw BitmapError("A fill needs an RGBA bitmap and a gray mask.");
  return guarded([&] {
    VImage m = unit(view(mask));
    std::vector<double> paint(colour.begin(), colour.end());
    VImage mixed = (view(rgba).cast(VIPS_FORMAT_FLOAT) * (1.0 - m)) + (m * paint);
    return render(toBytes(mixed));
  });
}

Bitmap clear(const Bitmap& rgba, const Bitmap& mask) {
  sameSize(rgba, mask);
  if (rgba.bands != 4 || mask.bands != 1) throw BitmapError("A clear needs an RGBA bitmap and a gray mask.");
  return guarded([&] {
    VImage image = view(rgba);
    VImage alpha = toBytes(image.extract_band(3).cast(VIPS_FORMAT_FLOAT) * (1.0 - unit(view(mask))));
    return render(image.extract_band(0, VImage::option()->set("n", 3)).bandjoin(alpha));
  });
}

Bitmap cover(const Bitmap& rgba, int width, int height) {
  if (width <= 0 || height <= 0) throw BitmapError("A bitmap needs a width and a height.");
  if (rgba.bands != 4) throw BitmapError("Only an RGBA bitmap covers a canvas.");
  return guarded([&] {
    const double scale = std::max(static_cast<double>(width) / rgba.width, static_cast<double>(height) / rgba.height);
    VImage scaled = view(rgba).premultiply().resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding can leave the scaled picture a pixel short of the canvas: the edge pixels are
    // repeated into that gap rather than leaving it empty.
    const int left = static_cast<int>(std::lround((width - scaled.width()) / 2.0));
    const int top = static_cast<int>(std::lround((height - scaled.height()) / 2.0));
    VImage placed = scaled.embed(left, top, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return render(placed.unpremultiply().cast(VIPS_FORMAT_FLOAT) + 0.5);
  });
}

Bitmap solid(int width, int height, std::array<std::uint8_t, 4> colour) {
  if (width <= 0 || height <= 0) throw BitmapError("A bitmap needs a width and a height.");
  Bitmap bitmap{width, height, 4, std::string()};
  bitmap.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t at = 0; at < bitmap.pixels.size(); at += 4) {
    for (int band = 0; band < 4; ++band) bitmap.pixels[at + band] = static_cast<char>(colour[band]);
  }
  return bitmap;
}

}  // namespace vb::platform::Bitmaps

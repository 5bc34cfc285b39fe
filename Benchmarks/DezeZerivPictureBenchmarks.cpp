// DezeZeriv's picture preparation, each against a baseline of plain libvips work in the same run:
// - the pass-through of a 9.4 MB 6,000 x 6,000 PNG should take under 5 % of a full decode of it
//   (only its header may be read);
// - converting an 8,000 x 6,000 WebP should stay within 1.2x of one 3,072-pixel thumbnail and a
//   quality-88 JPEG save;
// - a sheet of six 4,000 x 3,000 JPEGs should stay within 1.5x of six 1,024-pixel thumbnails,
//   one composite and one JPEG save.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace {

using vips::VImage;

void startVips() {
  static const bool started = VIPS_INIT("vellumbright-benchmarks") == 0;
  if (!started) throw std::runtime_error("libvips did not start");
}

std::string encoded(const VImage& image, const char* suffix) {
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// A picture with detail in it, so decoders and encoders have real work.
VImage pattern(int width, int height) {
  startVips();
  VImage xy = VImage::xyz(width, height);
  VImage x = xy.extract_band(0), y = xy.extract_band(1);
  return ((x * 7 + y * 3) % 256).bandjoin({(x ^ y) % 256, (y * 5) % 256}).cast(VIPS_FORMAT_UCHAR);
}

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// A 6,000 x 6,000 PNG grown to 9.4 MB with a text chunk before its end.
const std::string& largePNG() {
  static const std::string png = [] {
    std::string plain = encoded(pattern(6000, 6000), ".png[compression=9]");
    const std::size_t total = 9'400'000;
    if (plain.size() + 20 > total) return plain;
    std::string text = std::string("Comment") + '\0';
    text.append(total - plain.size() - 12 - text.size(), 'a');
    const std::string chunk = bigEndian(static_cast<std::uint32_t>(text.size())) + "tEXt" + text + bigEndian(crc32("tEXt" + text));
    return plain.substr(0, plain.size() - 12) + chunk + plain.substr(plain.size() - 12);
  }();
  return png;
}

const std::string& largeWebP() {
  static const std::string webp = encoded(pattern(8000, 6000), ".webp[Q=80,effort=0]");
  return webp;
}

const std::vector<std::string>& photos() {
  static const std::vector<std::string> six = [] {
    std::vector<std::string> list;
    for (int i = 0; i < 6; ++i) list.push_back(encoded(pattern(4000, 3000) + i * 10, ".jpg[Q=90]"));
    return list;
  }();
  return six;
}

void PassThroughOfALargePNG(benchmark::State& state) {
  const std::string& png = largePNG();
  state.counters["bytes"] = static_cast<double>(png.size());
  for (auto _ : state) {
    auto prepared = vb::NativeDezeZeriv::uploadable(png);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(PassThroughOfALargePNG)->Unit(benchmark::kMillisecond);

void BaselineFullDecodeOfTheLargePNG(benchmark::State& state) {
  const std::string& png = largePNG();
  for (auto _ : state) {
    VImage image = VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    benchmark::DoNotOptimize(image.width());
  }
}
BENCHMARK(BaselineFullDecodeOfTheLargePNG)->Unit(benchmark::kMillisecond);

void ConversionOfALargeWebP(benchmark::State& state) {
  const std::string& webp = largeWebP();
  for (auto _ : state) {
    auto prepared = vb::NativeDezeZeriv::uploadable(webp);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(ConversionOfALargeWebP)->Unit(benchmark::kMillisecond);

void BaselineThumbnailAndJPEGOfTheWebP(benchmark::State& state) {
  const std::string& webp = largeWebP();
  for (auto _ : state) {
    VipsImage* made = nullptr;
    vips_thumbnail_buffer(const_cast<char*>(webp.data()), webp.size(), &made, 3072, "size", VIPS_SIZE_DOWN, nullptr);
    VImage thumbnail(made);
    std::string jpeg = encoded(thumbnail, ".jpg[Q=88]");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BaselineThumbnailAndJPEGOfTheWebP)->Unit(benchmark::kMillisecond);

void SheetOfSixPhotos(benchmark::State& state) {
  std::vector<vb::NativeKeyframes::Reference> references;
  for (const std::string& photo : photos()) {
    vb::NativeKeyframes::Reference reference;
    reference.name = "R" + std::to_string(references.size());
    reference.bytes = photo;
    references.push_back(reference);
  }
  for (auto _ : state) {
    auto sheet = vb::NativeDezeZeriv::referenceSheet(references);
    benchmark::DoNotOptimize(sheet);
  }
}
BENCHMARK(SheetOfSixPhotos)->Unit(benchmark::kMillisecond);

void BaselineSixThumbnailsOneCompositeOneJPEG(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<VImage> layers = {(VImage::black(3104, 2064, VImage::option()->set("bands", 3)) + 255).cast(VIPS_FORMAT_UCHAR)};
    std::vector<int> modes, xs, ys;
    int i = 0;
    for (const std::string& photo : photos()) {
      VipsImage* made = nullptr;
      vips_thumbnail_buffer(const_cast<char*>(photo.data()), photo.size(), &made, 1024, "size", VIPS_SIZE_DOWN, nullptr);
      layers.push_back(VImage(made));
      modes.push_back(VIPS_BLEND_MODE_OVER);
      xs.push_back((i % 3) * 1040);
      ys.push_back((i / 3) * 1040 + 128);
      ++i;
    }
    VImage sheet = VImage::composite(layers, modes, VImage::option()->set("x", xs)->set("y", ys));
    std::string jpeg = encoded(sheet, ".jpg[Q=88]");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BaselineSixThumbnailsOneCompositeOneJPEG)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

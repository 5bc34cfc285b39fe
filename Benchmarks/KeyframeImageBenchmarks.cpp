// Fitting a provider's picture to the 1536 x 1024 keyframe canvas, against libvips in the same
// run: a PNG already of the canvas size should come back within 3x of a header-only read (no
// pixel decoded), and stretching a 1024 x 1024 picture plus the PNG encode within 1.3x of
// libvips `resize` + `pngsave_buffer`.
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"

namespace {

std::string png(int width, int height) {
  if (VIPS_INIT("vellumbright-benchmarks") != 0) return {};
  vips::VImage picture =
      (vips::VImage::xyz(width, height)[0] % 256).bandjoin({vips::VImage::xyz(width, height)[1] % 256, 128 + vips::VImage::black(width, height)});
  void* buffer = nullptr;
  size_t size = 0;
  picture.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

const std::string& exact() {
  static const std::string bytes = png(1536, 1024);
  return bytes;
}
const std::string& square() {
  static const std::string bytes = png(1024, 1024);
  return bytes;
}

void BM_NormalizedPNGPassThrough(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeKeyframes::normalizedPNG(exact(), {1536, 1024}));
}
BENCHMARK(BM_NormalizedPNGPassThrough)->Unit(benchmark::kMicrosecond);

// The floor: libvips opening the same bytes, which reads the header only.
void BM_VipsHeaderRead(benchmark::State& state) {
  const std::string& bytes = exact();
  for (auto _ : state) {
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    benchmark::DoNotOptimize(image.width());
  }
}
BENCHMARK(BM_VipsHeaderRead)->Unit(benchmark::kMicrosecond);

void BM_NormalizedPNGStretch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vb::NativeKeyframes::normalizedPNG(square(), {1536, 1024}));
}
BENCHMARK(BM_NormalizedPNGStretch)->Unit(benchmark::kMillisecond);

// The floor: libvips resize and pngsave_buffer on the same bytes.
void BM_VipsResizeAndPngSave(benchmark::State& state) {
  const std::string& bytes = square();
  for (auto _ : state) {
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                                      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    image = image.resize(1.5, vips::VImage::option()->set("vscale", 1.0));
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    g_free(buffer);
  }
}
BENCHMARK(BM_VipsResizeAndPngSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

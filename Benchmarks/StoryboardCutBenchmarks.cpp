// Cutting a 1536 x 1024 board of 3 x 3 panels into its 9 frames (decoding it, finding the panels,
// 9 crops and 9 PNG encodes), against the same 9 libvips `extract_area` + `pngsave_buffer`
// calls on the board already decoded. The cut should stay within 2x of them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "Platform/Bitmap.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"

namespace {

using vb::NativeStoryboardFrameChoice;
using vb::NativeStoryboardLayout::Rect;

constexpr int boardWidth = 1536;
constexpr int boardHeight = 1024;

struct Board {
  std::string png;
  NativeStoryboardFrameChoice::Frames frames;
  std::vector<Rect> expected;
  std::vector<std::string> aspects;
};

// Grey noise panels (levels 0 to 212) where the layout puts them, on white, as an RGB PNG.
const Board& board() {
  static const Board made = [] {
    Board b;
    for (int n = 0; n < 9; ++n) b.frames.push_back({"t" + std::to_string(n), "16:9", std::nullopt});
    b.expected = vb::NativeStoryboardLayout::layout(b.frames, boardWidth, boardHeight, std::nullopt);
    b.aspects.assign(9, "16:9");
    vb::platform::Bitmap bitmap = vb::platform::Bitmaps::solid(boardWidth, boardHeight, {255, 255, 255, 255});
    std::uint32_t seed = 7;
    for (const Rect& rect : b.expected) {
      // Panels drawn a little inside their cells, so the finder has gutters to see.
      for (int y = static_cast<int>(rect.y) + 8; y < static_cast<int>(rect.maxY()) - 8; ++y) {
        for (int x = static_cast<int>(rect.x) + 8; x < static_cast<int>(rect.maxX()) - 8; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const auto level = static_cast<char>((seed >> 8) % 213);
          const std::size_t at = (static_cast<std::size_t>(y) * boardWidth + x) * 4;
          bitmap.pixels[at] = bitmap.pixels[at + 1] = bitmap.pixels[at + 2] = level;
        }
      }
    }
    if (VIPS_INIT("storyboard-cut-benchmarks") != 0) throw std::runtime_error("libvips did not start");
    vips::VImage rgb = vips::VImage::new_from_memory(bitmap.pixels.data(), bitmap.pixels.size(), boardWidth, boardHeight,
                                                     4, VIPS_FORMAT_UCHAR)
                           .extract_band(0, vips::VImage::option()->set("n", 3))
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".png", &buffer, &size);
    b.png.assign(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return b;
  }();
  return made;
}

void BM_CutBoard(benchmark::State& state) {
  const Board& b = board();
  for (auto _ : state) {
    const vb::platform::Bitmap picture = vb::decodeStoryboard(b.png);
    const auto expected = vb::NativeStoryboardLayout::layout(b.frames, picture.width, picture.height, std::nullopt);
    const auto panels = vb::NativeStoryboardLayout::panelRects(b.png, b.frames, expected);
    const auto crops = vb::NativeStoryboardLayout::crop(picture, panels, b.aspects);
    if (crops.size() != 9) state.SkipWithError("missing frames");
    benchmark::DoNotOptimize(crops);
  }
}
BENCHMARK(BM_CutBoard)->Unit(benchmark::kMillisecond);

// The floor: libvips cutting and encoding the same panels of the decoded board.
void BM_LibvipsCuts(benchmark::State& state) {
  const Board& b = board();
  const vips::VImage decoded = vips::VImage::new_from_buffer(b.png.data(), b.png.size(), "").copy_memory();
  const auto panels = vb::NativeStoryboardLayout::panelRects(b.png, b.frames, b.expected);
  for (auto _ : state) {
    for (const Rect& rect : panels) {
      void* buffer = nullptr;
      size_t size = 0;
      decoded
          .extract_area(static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                        static_cast<int>(rect.height))
          .write_to_buffer(".png", &buffer, &size);
      benchmark::DoNotOptimize(size);
      g_free(buffer);
    }
  }
}
BENCHMARK(BM_LibvipsCuts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

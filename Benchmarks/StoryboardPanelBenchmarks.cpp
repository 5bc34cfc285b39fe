// Finding the panels of a rendered board, against decoding the same PNG to RGBA: a 3 x 3 board of
// 1888 x 1090 (608 x 342 panels, white gutters of 16) and a 2048 x 2048 one. Detection should
// cost less than the decode, so the whole call stays under 2x of it.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "Platform/Bitmap.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"

namespace {

using vb::NativeStoryboardFrameChoice;
using vb::NativeStoryboardLayout::Rect;

struct Board {
  std::string png;
  NativeStoryboardFrameChoice::Frames frames;
  std::vector<Rect> expected;
};

// A 3 x 3 grid of grey noise panels (levels 0 to 212) on white.
Board makeBoard(int width, int height) {
  constexpr int gap = 16;
  const int panelWidth = (width - 4 * gap) / 3;
  const int panelHeight = (height - 4 * gap) / 3;
  vb::platform::Bitmap bitmap = vb::platform::Bitmaps::solid(width, height, {255, 255, 255, 255});
  std::uint32_t seed = 7;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const int left = gap + column * (panelWidth + gap);
      const int top = gap + row * (panelHeight + gap);
      for (int y = top; y < top + panelHeight; ++y) {
        for (int x = left; x < left + panelWidth; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const auto level = static_cast<char>((seed >> 8) % 213);
          const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
          bitmap.pixels[at] = bitmap.pixels[at + 1] = bitmap.pixels[at + 2] = level;
        }
      }
    }
  }
  Board board;
  board.png = vb::platform::Bitmaps::png(bitmap);
  for (int n = 0; n < 9; ++n) board.frames.push_back({"t" + std::to_string(n), "16:9", std::nullopt});
  board.expected = vb::NativeStoryboardLayout::layout(board.frames, width, height, std::nullopt);
  return board;
}

const Board& board(int size) {
  static const Board wide = makeBoard(1888, 1090);
  static const Board square = makeBoard(2048, 2048);
  return size == 0 ? wide : square;
}

void BM_PanelRects(benchmark::State& state) {
  const Board& b = board(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vb::NativeStoryboardLayout::panelRects(b.png, b.frames, b.expected));
  }
}

void BM_DecodeRGBA(benchmark::State& state) {
  const Board& b = board(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vb::platform::Bitmaps::decode(b.png, 4, vb::platform::Bitmaps::pixelCap));
  }
}

// Argument 0: the 1888 x 1090 board; 1: the 2048 x 2048 board.
BENCHMARK(BM_PanelRects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRGBA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

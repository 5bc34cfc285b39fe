#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardImages.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"

using namespace vb;
using Frames = NativeStoryboardFrameChoice::Frames;
using Rect = NativeStoryboardLayout::Rect;

namespace {

Frames landscape(int count) {
  Frames frames;
  for (int n = 0; n < count; ++n) frames.push_back({"t" + std::to_string(n), "16:9", std::nullopt});
  return frames;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
         inner.maxY() <= outer.maxY();
}

// A luminance plane painted by hand, for boards whose every pixel a test decides.
struct Plane {
  std::int64_t width, height;
  std::vector<std::uint8_t> luma;
  std::uint32_t seed = 12345;

  Plane(std::int64_t w, std::int64_t h, std::uint8_t background)
      : width(w), height(h), luma(static_cast<std::size_t>(w * h), background) {}

  std::uint8_t random(int low, int high) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(low + static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(high - low + 1)));
  }
  // Noise of levels low to high over the rectangle.
  void noise(const Rect& r, int low, int high) {
    for (auto y = static_cast<std::int64_t>(r.y); y < static_cast<std::int64_t>(r.maxY()); ++y) {
      for (auto x = static_cast<std::int64_t>(r.x); x < static_cast<std::int64_t>(r.maxX()); ++x) {
        luma[static_cast<std::size_t>(y * width + x)] = random(low, high);
      }
    }
  }
  void flat(const Rect& r, std::uint8_t level) {
    for (auto y = static_cast<std::int64_t>(r.y); y < static_cast<std::int64_t>(r.maxY()); ++y) {
      for (auto x = static_cast<std::int64_t>(r.x); x < static_cast<std::int64_t>(r.maxX()); ++x) {
        luma[static_cast<std::size_t>(y * width + x)] = level;
      }
    }
  }
  BoardPixels pixels() const { return *BoardPixels::make(width, height, luma); }
};

}  // namespace

TEST(PanelRects, FindsTheCellsOfAThreeByThreeBoardInReadingOrder) {
  const std::string board = test::ffmpegPNG(test::noise(608, 342) + ",tile=3x3:margin=16:padding=16:color=white");
  const auto pixels = BoardPixels::make(board);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->width(), 1888);
  ASSERT_EQ(pixels->height(), 1090);
  EXPECT_EQ(pixels->gutterLevel(), 255);

  const Frames frames = landscape(9);
  const auto expected = NativeStoryboardLayout::layout(frames, 1888, 1090, std::nullopt);
  const auto rects = NativeStoryboardLayout::panelRects(board, frames, expected);
  ASSERT_EQ(rects.size(), 9u);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      EXPECT_EQ(rects[static_cast<std::size_t>(r * 3 + c)], (Rect{24.0 + 624 * c, 20.0 + 358 * r, 592, 333}));
    }
  }
  // Frames are cut where the picture holds them, not where the layout asked.
  EXPECT_NE(rects, expected);
}

TEST(PanelRects, ImagesThatCannotBeReadGiveTheExpectedCellsUnfitted) {
  const std::vector<Rect> expected = {{1.5, 2.25, 29, 300.5}};
  struct Case {
    const char* name;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"31 x 400", test::ffmpegPNG("color=c=gray:s=31x400")},
      {"400 x 31", test::ffmpegPNG("color=c=gray:s=400x31")},
      {"a header over the pixel cap", test::pngDeclaring(20'000, 20'000)},
      {"not a picture", "not a picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardLayout::panelRects(c.image, landscape(1), expected), expected);
  }
  EXPECT_FALSE(BoardPixels::make(test::pngDeclaring(20'000, 20'000)));
  // No frames: the expected cells as given.
  const std::string board = test::ffmpegPNG(test::noise(64, 36) + ",tile=2x1:margin=8:padding=8:color=white");
  EXPECT_EQ(NativeStoryboardLayout::panelRects(board, {}, expected), expected);
}

TEST(PanelRects, ABoardWithAUniformOuterMarginGivesNoPanelInTheMargin) {
  // Two 320 x 180 panels with a white margin of 40 and a gutter of 16: 736 x 260.
  const std::string board = test::ffmpegPNG(test::noise(320, 180) + ",tile=2x1:margin=40:padding=16:color=white");
  const Frames frames = landscape(2);
  const auto rects = NativeStoryboardLayout::panelRects(board, frames, {{0, 0, 368, 260}, {368, 0, 368, 260}});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_TRUE(inside(rects[0], {40, 40, 320, 180})) << rects[0].x << "," << rects[0].y;
  EXPECT_TRUE(inside(rects[1], {376, 40, 320, 180})) << rects[1].x << "," << rects[1].y;
  EXPECT_EQ(rects[0], (Rect{48, 44, 304, 171}));
}

TEST(PanelRects, AnUnmatchedCellTooSmallForAFrameIsKeptAsItIs) {
  // Nine panels found for two frames: each expected cell is matched, and a cell overlapping no
  // panel well is kept, trimmed, and (too small to fit) unfitted.
  const std::string board = test::ffmpegPNG(test::noise(608, 342) + ",tile=3x3:margin=16:padding=16:color=white");
  const std::vector<Rect> expected = {{100, 100, 20, 12}, {16, 374, 608, 342}};
  const auto rects = NativeStoryboardLayout::panelRects(board, landscape(2), expected);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], expected[0]);
  EXPECT_EQ(rects[1], (Rect{24, 378, 592, 333}));
}

TEST(PanelFit, LargestCentredRectangleOfTheAspect) {
  struct Case {
    const char* name;
    Rect rect;
    std::string aspect;
    std::optional<Rect> fitted;
  };
  const std::vector<Case> cases = {
      {"a 20 x 12 landscape", {0, 0, 20, 12}, "16:9", std::nullopt},
      {"exactly one unit after the inset", {0, 0, 20, 13}, "16:9", Rect{2, 2, 16, 9}},
      {"a panel cell", {16, 16, 608, 342}, "16:9", Rect{24, 20, 592, 333}},
      {"portrait", {0, 0, 400, 400}, "9:16", Rect{92, 8, 216, 384}},
      {"another text is landscape", {0, 0, 400, 400}, "4:3", Rect{8, 92, 384, 216}},
      {"fractions round outward", {0.5, 0.5, 20, 13}, "16:9", Rect{2, 2, 16, 9}},
      {"narrower than the inset", {0, 0, 3, 100}, "9:16", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardLayout::fit(c.rect, c.aspect), c.fitted);
  }
}

TEST(BoardPixels, TwoFramesDrawnTouchingAreCutAtTheirSeam) {
  Plane plane(700, 300, 255);
  plane.noise({20, 20, 320, 180}, 0, 60);
  plane.noise({340, 20, 320, 180}, 120, 213);
  const auto panels = plane.pixels().panels(2, 16.0 / 9.0);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0], (Rect{20, 20, 320, 180}));
  EXPECT_EQ(panels[1], (Rect{340, 20, 320, 180}));

  // One frame expected: nothing is cut.
  EXPECT_EQ(plane.pixels().panels(1, 16.0 / 9.0).size(), 1u);

  // No seam strong enough near the middle (levels change by 2 a column): detection stops short.
  Plane even(700, 300, 255);
  for (std::int64_t y = 20; y < 200; ++y) {
    for (std::int64_t x = 20; x < 660; ++x) even.luma[static_cast<std::size_t>(y * 700 + x)] = static_cast<std::uint8_t>(std::abs(x * 2 % 400 - 200));
  }
  EXPECT_EQ(even.pixels().panels(2, 16.0 / 9.0), (std::vector<Rect>{{20, 20, 640, 180}}));
}

TEST(BoardPixels, OfFourPanelsForFiveFramesTheDoubleWideOneIsCutInTwo) {
  Plane plane(1400, 420, 255);
  plane.noise({20, 20, 320, 180}, 0, 200);
  plane.noise({360, 20, 320, 180}, 0, 60);  // two frames drawn touching
  plane.noise({680, 20, 320, 180}, 120, 213);
  plane.noise({1020, 20, 320, 180}, 0, 200);
  plane.noise({20, 220, 320, 180}, 0, 200);
  EXPECT_EQ(plane.pixels().panels(5, 16.0 / 9.0), (std::vector<Rect>{{20, 20, 320, 180},
                                                                   {360, 20, 320, 180},
                                                                   {680, 20, 320, 180},
                                                                   {1020, 20, 320, 180},
                                                                   {20, 220, 320, 180}}));
  // Six frames: the cut makes five, and no other panel is long enough to cut again.
  EXPECT_EQ(plane.pixels().panels(6, 16.0 / 9.0).size(), 5u);
}

TEST(BoardPixels, BlankPanelsAreDropped) {
  Plane plane(1000, 400, 255);
  plane.noise({20, 20, 300, 170}, 0, 200);
  plane.flat({350, 20, 300, 170}, 90);  // a flat panel, of any colour
  plane.noise({680, 20, 300, 170}, 0, 200);
  plane.noise({20, 220, 300, 170}, 0, 200);
  plane.noise({680, 220, 300, 170}, 0, 200);
  const auto panels = plane.pixels().panels(4, 16.0 / 9.0);
  EXPECT_EQ(panels, (std::vector<Rect>{{20, 20, 300, 170}, {680, 20, 300, 170}, {20, 220, 300, 170}, {680, 220, 300, 170}}));
}

TEST(BoardPixels, ReadingOrderStartsARowAtExactlyHalfTheSmallerHeight) {
  // Exactly half the smaller height below: a new row, whatever the left edges.
  EXPECT_EQ(BoardPixels::readingOrder({{0, 50, 100, 100}, {200, 0, 100, 100}}),
            (std::vector<Rect>{{200, 0, 100, 100}, {0, 50, 100, 100}}));
  // Just under half: the same row, left to right.
  EXPECT_EQ(BoardPixels::readingOrder({{200, 0, 100, 100}, {0, 49.9, 100, 100}}),
            (std::vector<Rect>{{0, 49.9, 100, 100}, {200, 0, 100, 100}}));
  // A row is joined by closeness to the last rectangle added to it, not to its first.
  EXPECT_EQ(BoardPixels::readingOrder({{200, 0, 100, 100}, {100, 49.9, 100, 100}, {0, 99, 100, 100}}),
            (std::vector<Rect>{{0, 99, 100, 100}, {100, 49.9, 100, 100}, {200, 0, 100, 100}}));
  EXPECT_EQ(BoardPixels::readingOrder({{0, 0, 10, 10}, {0, 0, 10, 10}}).size(), 2u);
}

TEST(BoardPixels, GutterLevelComesFromInnerEvenRunsOnly) {
  struct Case {
    const char* name;
    std::function<void(Plane&)> paint;
    std::int64_t level;
  };
  const std::vector<Case> cases = {
      // Grey gutters between noise rows; the white margin touches the edges and does not count.
      {"an inner grey gutter",
       [](Plane& p) {
         p.noise({0, 10, 200, 90}, 0, 255);
         p.flat({0, 100, 200, 8}, 128);
         p.noise({0, 108, 200, 82}, 0, 255);
       },
       128},
      {"even rows only at the top edge",
       [](Plane& p) {
         p.flat({0, 0, 200, 8}, 60);
         p.noise({0, 8, 200, 192}, 100, 255);
       },
       255},
      // The upper middle of the top and bottom rows' levels, when nearly all lie near it.
      {"no even line, matching top and bottom rows",
       [](Plane& p) {
         p.noise({0, 0, 200, 200}, 0, 255);
         p.flat({0, 0, 200, 1}, 40);
         p.flat({0, 199, 200, 1}, 45);
       },
       45},
      {"no even line, top and bottom rows apart",
       [](Plane& p) {
         p.noise({0, 0, 200, 200}, 0, 255);
         p.flat({0, 0, 200, 1}, 40);
         p.flat({0, 199, 200, 1}, 90);
       },
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane plane(200, 200, 255);
    c.paint(plane);
    EXPECT_EQ(plane.pixels().gutterLevel(), c.level);
  }
}

TEST(BoardPixels, TrimmingShavesGutterEdgesWithinItsLimits) {
  Plane plane(400, 300, 255);
  plane.noise({50, 50, 200, 100}, 0, 200);
  const BoardPixels pixels = plane.pixels();
  // A white margin of 30 around the picture: emptySpace shaves all of it, the half rule only 12.
  EXPECT_EQ(pixels.trimmed({20, 20, 260, 160}, true), (Rect{50, 50, 200, 100}));
  EXPECT_EQ(pixels.trimmed({20, 20, 260, 160}, false), (Rect{32, 32, 236, 136}));
  // Clamped to the board; outside it, unchanged.
  const Rect corner = pixels.trimmed({-10, -10, 100, 100}, false);
  EXPECT_EQ(corner.x, 12);  // 12 lines at most by the half rule
  EXPECT_EQ(corner.y, 12);
  EXPECT_EQ(pixels.trimmed({500, 500, 10, 10}, true), (Rect{500, 500, 10, 10}));
}

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Bitmap.hpp"
#include "TestSupport/Images.hpp"

using namespace vb::platform;

namespace {

Bitmap gray(int width, int height, std::uint8_t value) {
  return Bitmap{width, height, 1, std::string(static_cast<std::size_t>(width) * height, static_cast<char>(value))};
}

TEST(Bitmap, DecodesUnderAPixelCapReadFromTheHeader) {
  const std::string png = vb::test::encodedImage(".png", 100, 50);
  EXPECT_THROW(Bitmaps::decode(png, 4, 4'999), BitmapError);
  const Bitmap rgba = Bitmaps::decode(png, 4, 5'000);
  EXPECT_EQ(rgba.width, 100);
  EXPECT_EQ(rgba.height, 50);
  EXPECT_EQ(rgba.bands, 4);
  EXPECT_EQ(rgba.at(3, 3, 0), 128);
  EXPECT_EQ(rgba.at(3, 3, 3), 255);  // no alpha in the file: opaque

  const Bitmap mask = Bitmaps::decode(vb::test::encodedImage(".jpg", 8, 6), 1, 100);
  EXPECT_EQ(mask.bands, 1);
  EXPECT_EQ(mask.pixels.size(), 48u);

  for (const std::string& bad : {std::string(), std::string("not an image"), png.substr(0, 30)}) {
    EXPECT_THROW(Bitmaps::decode(bad, 4, 1'000'000), BitmapError);
  }
}

TEST(Bitmap, EncodesPNGThatDecodesToTheSamePixels) {
  Bitmap picture = Bitmaps::solid(5, 3, {10, 20, 30, 40});
  picture.pixels[0] = static_cast<char>(200);
  const std::string png = Bitmaps::png(picture);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(Bitmaps::decode(png, 4, 100).pixels, picture.pixels);
}

TEST(Bitmap, StretchesToTheExactSizeWithSeparateFactors) {
  const Bitmap stretched = Bitmaps::stretch(Bitmaps::solid(10, 10, {9, 8, 7, 255}), 31, 7);
  EXPECT_EQ(stretched.width, 31);
  EXPECT_EQ(stretched.height, 7);
  EXPECT_EQ(stretched.at(30, 6, 0), 9);
}

TEST(Bitmap, DilatesWithADisc) {
  Bitmap dot = gray(21, 21, 0);
  dot.pixels[10 * 21 + 10] = static_cast<char>(200);
  const Bitmap grown = Bitmaps::dilate(dot, 3);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 21; ++x) {
      const int distance = (x - 10) * (x - 10) + (y - 10) * (y - 10);
      EXPECT_EQ(grown.at(x, y), distance <= 9 ? 200 : 0) << x << "," << y;
    }
  }
}

TEST(Bitmap, BlurSeesCopiedEdgesAndReachesAsFarAsTheCut) {
  const Bitmap white = Bitmaps::blur(gray(40, 30, 255), 6, 0.01);
  EXPECT_EQ(white.at(0, 0), 255);
  EXPECT_EQ(white.at(39, 29), 255);

  Bitmap half = gray(80, 1, 0);
  for (int x = 40; x < 80; ++x) half.pixels[x] = static_cast<char>(255);
  const Bitmap soft = Bitmaps::blur(half, 6, 0.01);
  EXPECT_GT(soft.at(28, 0), 0);   // 12 pixels out: the 0.2 cut would have stopped near 11
  EXPECT_LT(soft.at(39, 0), 160);
  EXPECT_GT(soft.at(39, 0), 100);
  EXPECT_EQ(soft.at(0, 0), 0);
}

TEST(Bitmap, BlendsFillsAndClearsThroughAMask) {
  const Bitmap top = Bitmaps::solid(2, 1, {255, 0, 0, 255});
  const Bitmap bottom = Bitmaps::solid(2, 1, {0, 0, 255, 255});
  Bitmap mask = gray(2, 1, 0);
  mask.pixels[1] = static_cast<char>(255);
  const Bitmap mixed = Bitmaps::blend(top, bottom, mask);
  EXPECT_EQ(mixed.at(0, 0, 2), 255);
  EXPECT_EQ(mixed.at(1, 0, 0), 255);
  EXPECT_EQ(mixed.at(1, 0, 2), 0);

  const Bitmap filled = Bitmaps::fill(bottom, mask, {255, 0, 255, 255});
  EXPECT_EQ(filled.at(1, 0, 0), 255);
  EXPECT_EQ(filled.at(0, 0, 0), 0);
  const Bitmap cleared = Bitmaps::clear(bottom, gray(2, 1, 64));
  EXPECT_EQ(cleared.at(0, 0, 3), 191);
  EXPECT_EQ(cleared.at(0, 0, 2), 255);

  EXPECT_THROW(Bitmaps::blend(top, bottom, gray(3, 1, 0)), BitmapError);
}

}  // namespace

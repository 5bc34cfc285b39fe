#include <algorithm>
#include <array>
#include <cstdint>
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

namespace {

// Every row `drawRows` hands over, as one RGBA bitmap.
Bitmap drawn(const std::string& bytes, std::int64_t maxPixels = 1'000'000) {
  Bitmap out;
  Bitmaps::drawRows(
      bytes, maxPixels,
      [&](int width, int height) {
        out = Bitmap{width, height, 4, std::string(static_cast<std::size_t>(width) * height * 4, '\0')};
        return true;
      },
      [&](int y, const std::uint8_t* rgba) {
        std::copy(rgba, rgba + static_cast<std::size_t>(out.width) * 4, out.pixels.begin() + static_cast<std::ptrdiff_t>(y) * out.width * 4);
      });
  return out;
}

}  // namespace

TEST(Bitmap, DrawsPremultipliedSRGBRows) {
  Bitmap picture = Bitmaps::solid(40, 100, {200, 100, 50, 128});
  for (int at = 0; at < 4; ++at) picture.pixels[static_cast<std::size_t>(at)] = static_cast<char>(at == 3 ? 0 : 255);
  const Bitmap rows = drawn(Bitmaps::png(picture));
  ASSERT_EQ(rows.width, 40);
  ASSERT_EQ(rows.height, 100);
  EXPECT_EQ(rows.at(0, 0, 0), 0);  // fully transparent white reads black
  EXPECT_EQ(rows.at(0, 0, 3), 0);
  for (int band = 0; band < 4; ++band) {
    const int expected[] = {100, 50, 25, 128};
    EXPECT_NEAR(rows.at(39, 99, band), expected[band], 1) << band;
  }

  // No alpha: opaque, colours as they are; grey: the same in every channel.
  const Bitmap opaque = drawn(vb::test::encodedImage(".jpg", 33, 70));
  EXPECT_EQ(opaque.at(32, 69, 3), 255);
  EXPECT_NEAR(opaque.at(32, 69, 0), 128, 2);
  Bitmap grey{50, 40, 1, std::string(2000, static_cast<char>(77))};
  const Bitmap fromGrey = drawn(Bitmaps::png(grey));
  for (int band = 0; band < 3; ++band) EXPECT_EQ(fromGrey.at(10, 10, band), 77);
  EXPECT_EQ(fromGrey.at(10, 10, 3), 255);
}

TEST(Bitmap, DrawingConvertsThroughAnEmbeddedColourProfile) {
  if (VIPS_INIT("vellumbright-tests") != 0) FAIL();
  // Pure sRGB red stored in Display P3 numbers, with the P3 profile embedded.
  vips::VImage red = vips::VImage::black(40, 40, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR);
  red = (red + std::vector<double>{255, 0, 0}).cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const vips::VImage p3 = red.icc_transform("p3", vips::VImage::option()->set("input_profile", "srgb")->set("embedded", false));
  void* buffer = nullptr;
  size_t size = 0;
  p3.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buffer, &size);
  const std::string png(static_cast<const char*>(buffer), size);
  g_free(buffer);
  const Bitmap plain = Bitmaps::decode(png, 4, 10'000);
  ASSERT_LT(plain.at(5, 5, 0), 245);  // the stored numbers are not sRGB's
  const Bitmap rows = drawn(png);
  EXPECT_GE(rows.at(5, 5, 0), 250);
  EXPECT_LE(rows.at(5, 5, 1), 8);
}

TEST(Bitmap, DrawingRefusesFromTheHeaderBeforeDecoding) {
  const std::string png = vb::test::encodedImage(".png", 100, 50);
  bool sized = false;
  bool drew = false;
  try {
    Bitmaps::drawRows(png, 4'999, [&](int, int) { return sized = true; }, [&](int, const std::uint8_t*) { drew = true; });
    ADD_FAILURE() << "no refusal";
  } catch (const BitmapError& error) {
    EXPECT_STREQ(error.what(), "The image is larger than the pixel cap.");
  }
  EXPECT_FALSE(sized);
  EXPECT_FALSE(drew);

  // The caller may stop at the size.
  Bitmaps::drawRows(png, 5'000, [&](int width, int height) { return !(sized = width == 100 && height == 50); },
                    [&](int, const std::uint8_t*) { drew = true; });
  EXPECT_TRUE(sized);
  EXPECT_FALSE(drew);
  EXPECT_THROW(Bitmaps::drawRows("", 5'000, nullptr, [](int, const std::uint8_t*) {}), BitmapError);
  EXPECT_THROW(Bitmaps::drawRows("junk", 5'000, nullptr, [](int, const std::uint8_t*) {}), BitmapError);
}

TEST(Bitmap, CropsAPartInsideTheBitmap) {
  Bitmap picture = Bitmaps::solid(6, 4, {0, 0, 0, 255});
  picture.pixels[(2 * 6 + 3) * 4] = static_cast<char>(99);
  const Bitmap part = Bitmaps::crop(picture, 3, 2, 3, 2);
  EXPECT_EQ(part.width, 3);
  EXPECT_EQ(part.height, 2);
  EXPECT_EQ(part.at(0, 0, 0), 99);
  EXPECT_EQ(part.at(1, 0, 0), 0);
  for (const auto& [x, y, w, h] : std::vector<std::array<int, 4>>{{4, 0, 3, 1}, {-1, 0, 1, 1}, {0, 0, 0, 1}, {0, 3, 1, 2}}) {
    EXPECT_THROW(Bitmaps::crop(picture, x, y, w, h), BitmapError) << x << "," << y << "," << w << "," << h;
  }
}

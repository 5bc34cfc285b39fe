#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Image.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/TempDir.hpp"

using vb::platform::Image;

TEST(Image, NamesTheContainerOfBytesThatHoldAnImage) {
  const std::string png = vb::test::encodedImage(".png");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> format;
  };
  const std::vector<Case> cases = {
      {"png", png, "png"},
      {"jpeg", vb::test::encodedImage(".jpg"), "jpeg"},
      {"webp", vb::test::encodedImage(".webp"), "webp"},
      {"tiff", vb::test::encodedImage(".tif"), "tiff"},
      {"gif", vb::test::gifImage(), "gif"},
      {"empty", "", std::nullopt},
      {"text", "just some words, no picture", std::nullopt},
      {"a PNG signature and nothing else", png.substr(0, 8), std::nullopt},
      {"a PNG signature followed by garbage", png.substr(0, 8) + std::string(64, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Image::format(c.bytes), c.format);
  }
}

TEST(Image, HeaderGivesTheDeclaredSizeWithoutDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<vb::platform::ImageHeader> header;
  };
  const std::vector<Case> cases = {
      {"png", vb::test::encodedImage(".png", 30, 20), vb::platform::ImageHeader{"png", 30, 20}},
      {"jpeg", vb::test::encodedImage(".jpg", 7, 9), vb::platform::ImageHeader{"jpeg", 7, 9}},
      {"text", "no picture", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = Image::header(c.bytes);
    ASSERT_EQ(header.has_value(), c.header.has_value());
    if (!header) continue;
    EXPECT_EQ(header->format, c.header->format);
    EXPECT_EQ(header->width, c.header->width);
    EXPECT_EQ(header->height, c.header->height);
  }
}

namespace {

struct ThumbnailCase {
  const char* name;
  std::string file;
  int width, height, orientation;
  int longestSide;
  int expectedWidth, expectedHeight;
};

}  // namespace

TEST(Image, ThumbnailsAreBoundedUprightAndNeverEnlarged) {
  vb::test::TempDir folder;
  const std::vector<ThumbnailCase> cases = {
      {"large PNG at 240", "large.png", 4000, 3000, 1, 240, 240, 180},
      {"large PNG at 900", "large.png", 4000, 3000, 1, 900, 900, 675},
      {"sideways JPEG", "sideways.jpg", 1200, 900, 6, 900, 675, 900},
      {"small PNG", "small.png", 200, 100, 1, 900, 200, 100},
  };
  for (const ThumbnailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = folder.path() / c.file;
    if (!std::filesystem::exists(file)) vb::test::writeHalvesPicture(file.string(), c.width, c.height, c.orientation);
    const vb::platform::Bitmap bitmap = Image::thumbnail(file, c.longestSide);
    EXPECT_EQ(bitmap.width, c.expectedWidth);
    EXPECT_EQ(bitmap.height, c.expectedHeight);
    ASSERT_EQ(bitmap.bands, 4);
    ASSERT_EQ(bitmap.pixels.size(), static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
    // Red stays left of blue, or on top of it once a sideways picture is turned upright.
    const bool turned = c.orientation == 6;
    const int bx = turned ? bitmap.width / 2 : bitmap.width - 4;
    const int by = turned ? bitmap.height - 4 : bitmap.height / 2;
    EXPECT_GT(bitmap.at(3, 3, 0), 200);
    EXPECT_LT(bitmap.at(3, 3, 2), 60);
    EXPECT_GT(bitmap.at(bx, by, 2), 200);
    EXPECT_LT(bitmap.at(bx, by, 0), 60);
    EXPECT_EQ(bitmap.at(3, 3, 3), 255);
  }
}

TEST(Image, ThumbnailRefusesWhatIsNoPictureOrTooLarge) {
  vb::test::TempDir folder;
  vb::test::writeFile(folder.path() / "sound.wav",
                      std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\x04\0\0\0\0\0\0\0", 48));
  vb::test::writeFile(folder.path() / "declared.png", vb::test::declaredPNG(20000, 20000));
  vb::test::writeFile(folder.path() / "broken.png", vb::test::encodedImage(".png", 64, 64).substr(0, 60));
  for (const char* name : {"missing.png", "sound.wav", "declared.png", "broken.png"}) {
    SCOPED_TRACE(name);
    try {
      Image::thumbnail(folder.path() / name, 240);
      ADD_FAILURE() << "decoded";
    } catch (const vb::platform::ImageError& error) {
      EXPECT_EQ(error.kind, vb::platform::ImageError::Kind::unreadable) << error.what();
    }
  }
}

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Image.hpp"
#include "TestSupport/Images.hpp"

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

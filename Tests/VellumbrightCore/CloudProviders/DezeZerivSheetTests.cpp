#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "Platform/Image.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {
namespace {

using vips::VImage;

VImage solid(int width, int height, std::vector<double> colour) {
  if (VIPS_INIT("vellumbright-tests") != 0) throw std::runtime_error("libvips did not start");
  return (VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(colour.size()))) + colour)
      .cast(VIPS_FORMAT_UCHAR);
}

std::string encoded(const VImage& image, const char* suffix) {
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

VImage decoded(const std::string& bytes) { return VImage::new_from_buffer(bytes.data(), bytes.size(), ""); }

NativeKeyframes::Reference reference(const std::string& name, std::optional<std::string> bytes) {
  NativeKeyframes::Reference made;
  made.kind = "character";
  made.name = name;
  made.bytes = std::move(bytes);
  made.mime = "image/png";
  return made;
}

// The smallest and largest sample of every band over a rectangle.
struct Range {
  double low = 255, high = 0;
};
Range range(const VImage& image, int left, int top, int width, int height) {
  const VImage area = image.extract_area(left, top, width, height);
  return {area.min(), area.max()};
}

bool white(const VImage& image, int left, int top, int width, int height) { return range(image, left, top, width, height).low >= 245; }

TEST(DezeZerivSheet, ThreePicturesLeaveTheLowerRightPanelWhite) {
  const std::vector<NativeKeyframes::Reference> references = {
      reference("Ann", encoded(solid(300, 200, {200, 30, 30}), ".png")),
      reference("Bo", encoded(solid(200, 300, {30, 200, 30}), ".png")),
      reference("Cy", encoded(solid(100, 100, {30, 30, 200}), ".png")),
  };
  const auto sheet = NativeDezeZeriv::referenceSheet(references);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->names, (std::vector<std::string>{"Ann", "Bo", "Cy"}));
  EXPECT_EQ(platform::Image::format(sheet->data), "jpeg");
  const VImage image = decoded(sheet->data);
  EXPECT_EQ(image.width(), 2064);
  EXPECT_EQ(image.height(), 2064);
  EXPECT_TRUE(white(image, 1040, 1040, 1024, 1024)) << "the empty panel";
  // The gaps, less the two pixels at each side where JPEG's colour sampling blurs the edge.
  EXPECT_TRUE(white(image, 1026, 0, 12, 2064)) << "the gap between columns";
  EXPECT_TRUE(white(image, 0, 1026, 2064, 12)) << "the gap between rows";
  // The third picture is enlarged to fill its panel, which lies below the first.
  const std::vector<double> third = image.getpoint(512, 1040 + 512);
  EXPECT_GT(third[2], 180);
  EXPECT_LT(third[0], 60);
}

TEST(DezeZerivSheet, AWidePictureSitsCentredInItsPanel) {
  const std::vector<NativeKeyframes::Reference> references = {
      reference("Wide", encoded(solid(512, 256, {220, 20, 20}), ".png")),
      reference("Tall", encoded(solid(256, 512, {20, 20, 220}), ".png")),
  };
  const auto sheet = NativeDezeZeriv::referenceSheet(references);
  ASSERT_TRUE(sheet);
  const VImage image = decoded(sheet->data);
  ASSERT_EQ(image.width(), 2064);
  ASSERT_EQ(image.height(), 1024);
  // Drawn 1,024 x 512 from row 256: one pixel of blending allowed at each edge (and, across the
  // panel's sides, the two pixels where JPEG's colour sampling meets the white gap).
  EXPECT_TRUE(white(image, 0, 0, 1024, 255));
  EXPECT_GE(range(image.extract_band(0), 2, 257, 1020, 510).low, 200);
  EXPECT_LE(range(image.extract_band(1), 2, 257, 1020, 510).high, 50);
  EXPECT_TRUE(white(image, 0, 769, 1024, 255));
  // The tall one stands centred in the second panel, white to its left and right.
  EXPECT_TRUE(white(image, 1040, 0, 255, 1024));
  EXPECT_GE(range(image.extract_band(2), 1040 + 257, 2, 510, 1020).low, 200);
  EXPECT_TRUE(white(image, 1040 + 769, 0, 255, 1024));
}

TEST(DezeZerivSheet, SevenReferencesFillSixPanels) {
  std::vector<NativeKeyframes::Reference> references;
  for (int i = 0; i < 7; ++i)
    references.push_back(reference("R" + std::to_string(i), encoded(solid(64, 64, {i * 30.0, 100, 100}), ".png")));
  const auto sheet = NativeDezeZeriv::referenceSheet(references);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->names, (std::vector<std::string>{"R0", "R1", "R2", "R3", "R4", "R5"}));
  const VImage image = decoded(sheet->data);
  EXPECT_EQ(image.width(), 3104);
  EXPECT_EQ(image.height(), 2064);
}

TEST(DezeZerivSheet, OneUsablePictureTravelsAsItIsAndNoneGivesNoSheet) {
  const std::string png = encoded(solid(30, 20, {1, 2, 3}), ".png");
  const std::vector<NativeKeyframes::Reference> one = {
      reference("Broken", std::string("not a picture")),
      reference("Unloaded", std::nullopt),
      reference("Kept", png),
      reference("Empty", std::string()),
  };
  const auto sheet = NativeDezeZeriv::referenceSheet(one);
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->data == png);
  EXPECT_EQ(sheet->names, std::vector<std::string>{"Kept"});

  EXPECT_EQ(NativeDezeZeriv::referenceSheet({}), std::nullopt);
  EXPECT_EQ(NativeDezeZeriv::referenceSheet({reference("Broken", std::string("text")), reference("None", std::nullopt)}),
            std::nullopt);
}

TEST(DezeZerivSheet, PromptExplainsThePanels) {
  EXPECT_EQ(NativeDezeZeriv::sheetPrompt("P", {"Ann", "Bo"}),
            "The reference picture is one sheet of 2 panels, numbered left to right, top to bottom: panel 1 is input "
            "image 1 (Ann); panel 2 is input image 2 (Bo). Treat each panel as its own reference image.\n\nP");
  EXPECT_EQ(NativeDezeZeriv::sheetPrompt("P", {"Ann"}), "P");
  EXPECT_EQ(NativeDezeZeriv::sheetPrompt("P", {}), "P");
  const std::string three = NativeDezeZeriv::sheetPrompt("", {"A", "B", "C"});
  EXPECT_EQ(three.substr(three.size() - 2), "\n\n");
  EXPECT_NE(three.find("panel 3 is input image 3 (C). Treat"), std::string::npos);
}

TEST(DezeZerivAspects, PicksTheNearestRatio) {
  struct Case {
    std::int64_t width, height;
    std::vector<std::string> aspects;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {1920, 1080, {"1:1", "16:9", "9:16"}, "16:9"},
      {1000, 800, {"4:3", "3:2"}, "4:3"},
      {1000, 0, {"16:9", "1:1"}, "16:9"},
      {0, 0, {"9:16", "1:1"}, "9:16"},
      {500, 500, {"16:9", "square"}, "square"},
      {500, 500, {"square", "16:9"}, "square"},
      {500, 500, {"square", "1:1"}, "square"},
      {500, 500, {"1:1", "square"}, "1:1"},
      {100, 200, {"2:1", "1:2"}, "1:2"},
      {300, 300, {"2:1", "1:2"}, "2:1"},
      {1920, 1080, {"anything"}, "anything"},
      {1920, 1080, {}, std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + "x" + std::to_string(item.height));
    EXPECT_EQ(NativeDezeZeriv::nearestAspect(item.width, item.height, item.aspects), item.chosen);
  }
}

TEST(DezeZerivFilled, CoversTheCanvasAndCutsEquallyOnBothSides) {
  VImage picture = solid(1000, 1000, {128, 128, 128});
  picture = picture.insert(solid(1000, 201, {255, 0, 0}), 0, 0);
  picture = picture.insert(solid(1000, 51, {0, 255, 0}), 0, 250);
  const std::string png = NativeDezeZeriv::filled(encoded(picture, ".png"), 1600, 900);
  EXPECT_EQ(platform::Image::format(png), "png");
  const VImage image = decoded(png);
  ASSERT_EQ(image.width(), 1600);
  ASSERT_EQ(image.height(), 900);
  // No red survives: rows 0-200 scale to 0-321 and 350 rows are cut from the top.
  const VImage redness = image.extract_band(0) - image.extract_band(1);
  EXPECT_LT(redness.max(), 40);
  // Green rows 250-300 land on rows 50-130.
  EXPECT_GE(range(image.extract_band(1), 0, 51, 1600, 79).low, 240);
  EXPECT_LE(range(image.extract_band(0), 0, 51, 1600, 79).high, 15);
  EXPECT_LE(range(image.extract_band(1), 0, 133, 1600, 700).high, 140);
  EXPECT_LE(range(image.extract_band(1), 0, 0, 1600, 48).high, 140);

  for (const std::string& bytes : {std::string("plain text"), std::string()}) {
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::filled(bytes, 1600, 900); }),
              "DezeZeriv returned unsupported image data.");
  }
}

}  // namespace
}  // namespace vb

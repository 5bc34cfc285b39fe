#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/Images.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

using namespace vb;
using nlohmann::json;

TEST(NativeKeyframes, SelectedFrame) {
  const json frames = json::array({
      {{"id", "A"}, {"shotId", "t1"}},
      {{"id", "B"}, {"shotId", "t1"}, {"position", "start"}},
      {{"id", "C"}, {"shotId", "t1"}, {"position", "end"}},
      {{"id", "D"}, {"shotId", "t2"}, {"position", "end"}},
      {{"id", "E"}, {"shotId", "t3"}, {"position", 1}},
      {{"id", "F"}},
      {{"id", "G"}, {"shotId", "t1"}},
      "not a record",
  });
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"no keyframeId: the newest version not marked end", {{"id", "t1"}}, "G"},
      {"keyframeId names a version of the take", {{"id", "t1"}, {"keyframeId", "A"}}, "A"},
      {"keyframeId may name a closing version", {{"id", "t1"}, {"keyframeId", "C"}}, "C"},
      {"keyframeId names a deleted version: none, even with others", {{"id", "t1"}, {"keyframeId", "Z"}}, std::nullopt},
      {"keyframeId null: none", {{"id", "t1"}, {"keyframeId", nullptr}}, std::nullopt},
      {"keyframeId of another type: none", {{"id", "t1"}, {"keyframeId", 3}}, std::nullopt},
      {"keyframeId naming another take's version: none", {{"id", "t1"}, {"keyframeId", "D"}}, std::nullopt},
      {"only closing versions: none", {{"id", "t2"}}, std::nullopt},
      {"a position that is not text qualifies", {{"id", "t3"}}, "E"},
      {"a version without shotId belongs to a take without id", json::object(), "F"},
      {"no versions", {{"id", "t9"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json* frame = NativeKeyframes::selectedFrame(c.take, frames);
    EXPECT_EQ(frame ? std::optional<std::string>((*frame)["id"].get<std::string>()) : std::nullopt, c.id);
  }
  EXPECT_EQ(NativeKeyframes::selectedFrame({{"id", "t1"}}, json::object()), nullptr);
}

TEST(NativeKeyframes, SelectedFrameOfOpeningAOpeningBClosingC) {
  const json frames = json::array({{{"id", "A"}, {"shotId", "t"}},
                                   {{"id", "B"}, {"shotId", "t"}},
                                   {{"id", "C"}, {"shotId", "t"}, {"position", "end"}}});
  ASSERT_NE(NativeKeyframes::selectedFrame({{"id", "t"}}, frames), nullptr);
  EXPECT_EQ((*NativeKeyframes::selectedFrame({{"id", "t"}}, frames))["id"], "B");
}

TEST(NativeKeyframes, NameIsTheNormalForm) {
  struct Case {
    json value;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"  Anna    Lee \n", "anna lee"},
      {"\uFF2D\uFF21\uFF32\uFF21", "mara"},            // full-width capitals
      {"\u00C9LISE", "\u00E9lise"},                    // the accent stays
      {"O\u2019Brien", "o\u2019brien"},                // the curly apostrophe stays
      {"  \uFF21\uFF2E\uFF2E\uFF21\u00A0 Lee ", "anna lee"},
      {42, ""},
      {nullptr, ""},
      {json::array({"Anna"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(NativeKeyframes::name(c.value), c.key);
  }
  EXPECT_EQ(NativeKeyframes::name(std::string("Anna  Lee")), "anna lee");
  EXPECT_EQ(NativeKeyframes::name("e\u0301"), NativeKeyframes::name("\u00E9")) << "composed and decomposed match";
}

TEST(NativeKeyframes, ImageTypeFromBytes) {
  vb::test::TempDir dir;
  // A PNG that carries a JPEG name is still a PNG: the bytes decide.
  vb::test::writeFile(dir / "x.jpg", vb::test::encodedImage(".png"));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"png file named .jpg", vb::test::readFile(dir / "x.jpg"), "image/png"},
      {"jpeg", vb::test::encodedImage(".jpg"), "image/jpeg"},
      {"webp", vb::test::encodedImage(".webp"), "image/webp"},
      {"gif", vb::test::gifImage(), std::nullopt},
      {"tiff", vb::test::encodedImage(".tif"), std::nullopt},
      {"empty", "", std::nullopt},
      {"text", "hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeKeyframes::imageType(c.bytes), c.type);
  }
}

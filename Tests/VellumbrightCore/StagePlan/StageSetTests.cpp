#include "VellumbrightCore/StagePlan/StageSet.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/StagePlan/StageFolder.hpp"

namespace vb {
namespace {

using nlohmann::json;

StageSet kitchen() {
  StageSet set;
  set.id = "scene-2";
  set.number = 2;
  set.title = "Kitchen";
  set.setting = "A kitchen at night.";
  set.environment = "A long table under a lamp.";
  set.stageSize = 12;
  set.takeIDs = {"t1", "t2"};
  set.props = {StageProp{"table", "table", 2, 0.75, 1, 0, -1, 0, ""},
               StageProp{"lamp", "generic", 0.3, 0.5, 0.3, 0, -1, 30, "table"}};
  set.sizes = {StageSize{"Anna", "character", 1.65, 0, 0}, StageSize{"cup", "object", 0.1, 0.08, 0.08}};
  set.groups = {StageGroup{"supper", {"table", "cup"}, "laid for two"}};
  set.source = "gpt-5";
  set.createdAt = 1'800'000'000;
  return set;
}

json propObject() {
  return {{"name", "table"}, {"kind", "table"}, {"width", 2}, {"height", 0.75}, {"depth", 1},
          {"x", 0},          {"z", -1},         {"rotation", 0}, {"on", ""}};
}

TEST(StageSet, KindsAreTheClosedListWithGenericLast) {
  const std::vector<std::string_view> kinds(StageProp::kinds.begin(), StageProp::kinds.end());
  const std::vector<std::string_view> expected = {"table", "desk",   "counter", "chair",  "stool",     "bench",
                                                  "sofa",  "bed",    "shelf",   "cabinet", "box",      "door",
                                                  "window", "wall",  "stairs",  "fireplace", "rug",    "tree",
                                                  "bush",  "rock",   "pillar",  "generic"};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "lamp"), 0);
}

TEST(StageSet, EncodesEveryKeyAndRoundTrips) {
  const StageSet set = kitchen();
  const json encoded = toJSON(set);
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "environment", "groups", "id", "number", "props", "setting",
                                            "sizes", "source", "stageSize", "takeIDs", "title"}));
  EXPECT_EQ(encoded["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_TRUE(encoded["number"].is_number_integer());
  EXPECT_EQ(encoded["props"][0]["on"], "") << "the floor is written as an empty name";
  EXPECT_EQ(stageSet(json::parse(encoded.dump())), set);

  // Empty lists are written, never left out.
  StageSet bare = set;
  bare.props.clear();
  bare.sizes.clear();
  bare.groups.clear();
  bare.takeIDs.clear();
  const json bareJSON = toJSON(bare);
  EXPECT_EQ(bareJSON.size(), 12u);
  for (const char* list : {"props", "sizes", "groups", "takeIDs"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(bareJSON[list], json::array());
  }
  EXPECT_EQ(stageSet(bareJSON), bare);

  StageSet reordered = set;
  std::swap(reordered.props[0], reordered.props[1]);
  EXPECT_NE(reordered, set);
}

TEST(StageSet, DecodingFillsNothingIn) {
  const json set = toJSON(kitchen());
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string failure;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"groups missing", [](json& j) { j.erase("groups"); }, R"(Can't read the stage set: "groups" is missing.)"},
      {"groups empty", [](json& j) { j["groups"] = json::array(); }, ""},
      {"prop without on", [](json& j) { j["props"][0].erase("on"); }, R"(Can't read the stage prop: "on" is missing.)"},
      {"size height null", [](json& j) { j["sizes"][0]["height"] = nullptr; },
       R"(Can't read the stage size: "height" is missing.)"},
      {"stage size as text", [](json& j) { j["stageSize"] = "12"; },
       R"(Can't read the stage set: "stageSize" is not a number.)"},
      {"number as a real", [](json& j) { j["number"] = 2.0; },
       R"(Can't read the stage set: "number" is not a whole number.)"},
      {"width as a Boolean", [](json& j) { j["props"][1]["width"] = true; },
       R"(Can't read the stage prop: "width" is not a number.)"},
      {"date that is no date", [](json& j) { j["createdAt"] = "yesterday"; },
       R"(Can't read the stage set: "createdAt" is not an ISO 8601 date.)"},
      {"unknown keys", [](json& j) { j["colour"] = "red"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = set;
    c.change(changed);
    const std::string failure = test::failureMessage([&] { stageSet(changed); });
    EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
    // One bad set fails the whole list.
    EXPECT_EQ(test::failureMessage([&] { stageSets(json::array({set, changed})); }), failure);
  }

  const StageProp floor = stageProp(propObject());
  EXPECT_EQ(floor.on, "");
  EXPECT_EQ(toJSON(floor), propObject());
}

TEST(StageFolder, KeepsTheChaptersSetsInScenesJSON) {
  test::TempDir root;
  const StageFolder folder(root.path(), "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c");
  EXPECT_EQ(folder.scenesFile(), folder.folder() / "scenes.json");
  EXPECT_TRUE(folder.scenes().empty()) << "no file yet";

  StageSet second = kitchen();
  second.id = "scene-3";
  second.number = 3;
  second.createdAt = 1'800'000'061;
  const std::vector<StageSet> sets = {kitchen(), second};
  folder.saveScenes(sets);
  EXPECT_EQ(folder.scenes(), sets);
  const std::string written = test::readFile(folder.scenesFile());
  EXPECT_EQ(written, toJSON(sets).dump(2) + "\n");
  EXPECT_NE(written.find("\"createdAt\": \"2027-01-15T08:01:01Z\""), std::string::npos);

  // Sets that can't be written leave the file as it was, with nothing half-written beside it.
  StageSet broken = kitchen();
  broken.props[0].x = std::nan("");
  EXPECT_EQ(test::failureMessage([&] { folder.saveScenes({broken}); }),
            R"(Can't write the stage prop: "x" is not a finite number.)");
  EXPECT_EQ(test::readFile(folder.scenesFile()), written);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.folder())) ++entries;
  EXPECT_EQ(entries, 1u);

  test::writeFile(folder.scenesFile(), "[{");
  EXPECT_EQ(test::failureMessage([&] { folder.scenes(); }), "Can't read the stage sets: scenes.json is not JSON.");
  test::writeFile(folder.scenesFile(), "{}");
  EXPECT_EQ(test::failureMessage([&] { folder.scenes(); }), "Can't read the stage sets: they are not a JSON list.");
}

}  // namespace
}  // namespace vb

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/StagePlan/StageFolder.hpp"

namespace vb {
namespace {

using nlohmann::json;

// A blocking with every optional field filled, created on a whole second.
StageBlocking fullBlocking() {
  StageActor anna{"Anna", "character", "crosses to the window", {}, 1.7, 0, 0, "She walks upstage.", "table"};
  anna.keys = {StageKey{0, -1, 0.5, 90, "walk", std::nullopt}, StageKey{2.5, 1, -0.5, 180, "sit", "Bench"}};
  StageActor lamp{"lamp", "object", "", {StageKey{0, 2, 1, 0, std::nullopt, "Anna"}}, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt};
  StageBlocking blocking;
  blocking.takeID = "t1";
  blocking.number = 3;
  blocking.duration = 2.5;
  blocking.setting = "A kitchen at night.";
  blocking.camera = StageCamera::standard();
  blocking.actors = {anna, lamp};
  blocking.source = "gpt-5";
  blocking.createdAt = 1'800'000'000;
  blocking.groups = std::vector<StageGroup>{{"table", {"Anna", "lamp"}, "set for two"}};
  blocking.shot = "medium shot";
  blocking.cameraMove = "slow push in";
  blocking.cameraKeys = std::vector<StageCameraKey>{{0, 0, 1.6, 6, 0, 1, 0, 40}, {2.5, 0, 1.6, 4, 0, 1, 0, 35}};
  return blocking;
}

json minimalBlocking() {
  return {{"takeID", "t1"},
          {"number", 3},
          {"duration", 2},
          {"setting", ""},
          {"camera", {{"x", 0}, {"y", 3.2}, {"z", 9}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}}},
          {"actors", json::array()},
          {"source", "automatic"},
          {"createdAt", "2027-01-15T08:00:00Z"}};
}

TEST(StageBlocking, RoundTripsThroughJSON) {
  const StageBlocking blocking = fullBlocking();
  const json encoded = toJSON(blocking);
  EXPECT_EQ(encoded["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_TRUE(encoded["number"].is_number_integer());
  EXPECT_EQ(stageBlocking(encoded), blocking);
  EXPECT_EQ(stageBlocking(json::parse(encoded.dump())), blocking);

  EXPECT_EQ(blocking.actors[0].id(), "character:Anna");
  EXPECT_EQ(blocking.actors[1].id(), "object:lamp");
  EXPECT_EQ(StageCamera::standard(), (StageCamera{0, 3.2, 9, 0, 1, 0}));
  StageBlocking later = blocking;
  later.createdAt += 1;
  EXPECT_NE(later, blocking);
}

TEST(StageBlocking, OptionalKeysStayAbsentAndEmptyListsStayEmpty) {
  const json key = {{"t", 0}, {"x", 1}, {"z", 2}, {"facing", 90}};
  const StageKey decodedKey = stageKey(key);
  EXPECT_EQ(decodedKey.posture, std::nullopt);
  EXPECT_EQ(decodedKey.on, std::nullopt);
  const json keyAgain = toJSON(decodedKey);
  EXPECT_EQ(keyAgain, key);
  // Integers read as doubles and are written back as reals.
  EXPECT_TRUE(keyAgain["x"].is_number_float());

  const StageBlocking plain = stageBlocking(minimalBlocking());
  EXPECT_EQ(plain.groups, std::nullopt);
  EXPECT_EQ(plain.shot, std::nullopt);
  EXPECT_EQ(plain.cameraMove, std::nullopt);
  EXPECT_EQ(plain.cameraKeys, std::nullopt);
  const json plainAgain = toJSON(plain);
  for (const char* absent : {"groups", "shot", "cameraMove", "cameraKeys"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(plainAgain.contains(absent));
  }
  EXPECT_TRUE(plainAgain["number"].is_number_integer());
  EXPECT_TRUE(plainAgain["duration"].is_number_float());

  json withEmpty = minimalBlocking();
  withEmpty["cameraKeys"] = json::array();
  withEmpty["groups"] = nullptr;
  const StageBlocking empty = stageBlocking(withEmpty);
  ASSERT_TRUE(empty.cameraKeys.has_value());
  EXPECT_TRUE(empty.cameraKeys->empty());
  EXPECT_EQ(empty.groups, std::nullopt) << "null reads as absent";
  EXPECT_EQ(toJSON(empty)["cameraKeys"], json::array());
  EXPECT_NE(empty, plain);
}

TEST(StageBlocking, DecodingRefusesWhatIsMissingOrMistyped) {
  struct Case {
    const char* name;
    json document;
    std::string message;
  };
  const auto without = [](json document, const char* key) {
    document.erase(key);
    return document;
  };
  const auto with = [](json document, const char* key, json value) {
    document[key] = std::move(value);
    return document;
  };
  const json key = {{"t", 0}, {"x", 1}, {"z", 2}};
  const std::vector<Case> cases = {
      {"a key without facing", with(minimalBlocking(), "actors", {{{"name", "A"}, {"kind", "character"},
                                                                    {"action", ""}, {"keys", {key}}}}),
       R"(Can't read the stage key: "facing" is missing.)"},
      {"no source", without(minimalBlocking(), "source"), R"(Can't read the stage blocking: "source" is missing.)"},
      {"no createdAt", without(minimalBlocking(), "createdAt"),
       R"(Can't read the stage blocking: "createdAt" is missing.)"},
      {"a null setting", with(minimalBlocking(), "setting", nullptr),
       R"(Can't read the stage blocking: "setting" is missing.)"},
      {"a real take number", with(minimalBlocking(), "number", 3.0),
       R"(Can't read the stage blocking: "number" is not a whole number.)"},
      {"a text duration", with(minimalBlocking(), "duration", "2"),
       R"(Can't read the stage blocking: "duration" is not a number.)"},
      {"a shot of the wrong type", with(minimalBlocking(), "shot", 4),
       R"(Can't read the stage blocking: "shot" is not text.)"},
      {"camera keys that are no list", with(minimalBlocking(), "cameraKeys", json::object()),
       R"(Can't read the stage blocking: "cameraKeys" is not a list.)"},
      {"a date in another form", with(minimalBlocking(), "createdAt", 1800000000),
       R"(Can't read the stage blocking: "createdAt" is not text.)"},
      {"an unreadable date", with(minimalBlocking(), "createdAt", "yesterday"),
       R"(Can't read the stage blocking: "createdAt" is not an ISO 8601 date.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { stageBlocking(c.document); }), c.message);
  }

  // One bad blocking fails the whole dictionary.
  const json dictionary = {{"t1", minimalBlocking()}, {"t2", without(minimalBlocking(), "source")}};
  EXPECT_EQ(test::failureMessage([&] { stageBlockings(dictionary); }),
            R"(Can't read the stage blocking: "source" is missing.)");
  EXPECT_EQ(stageBlockings(json{{"t1", minimalBlocking()}}).size(), 1u);
}

TEST(StageBlocking, EncodingRefusesNumbersJSONCannotHold) {
  StageBlocking blocking = fullBlocking();
  blocking.actors[0].keys[1].x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(test::failureMessage([&] { toJSON(blocking); }), R"(Can't write the stage key: "x" is not a finite number.)");
  blocking = fullBlocking();
  blocking.duration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(test::failureMessage([&] { toJSON(blocking); }),
            R"(Can't write the stage blocking: "duration" is not a finite number.)");
}

TEST(StageFolder, KeepsBlockingsWholeInTheChaptersStageFolder) {
  test::TempDir root;
  const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
  const StageFolder folder(root.path(), chapterID);
  EXPECT_EQ(folder.blockingFile(), root.path() / "VellumbrightStage" / chapterID / "blocking.json");
  EXPECT_EQ(folder.references(), root.path() / "VellumbrightStage" / chapterID / "references");
  EXPECT_TRUE(folder.blockings().empty()) << "no file yet";

  StageBlocking second = fullBlocking();
  second.takeID = "t2";
  second.cameraKeys = std::vector<StageCameraKey>{};
  const std::map<std::string, StageBlocking> plans = {{"t1", fullBlocking()}, {"t2", second}};
  folder.saveBlockings(plans);
  EXPECT_EQ(folder.blockings(), plans);
  const std::string written = test::readFile(folder.blockingFile());
  EXPECT_EQ(written, toJSON(plans).dump(2) + "\n");
  EXPECT_NE(written.find("\"createdAt\": \"2027-01-15T08:00:00Z\""), std::string::npos);

  // A plan that can't be written leaves the file as it was, and nothing half-written beside it.
  StageBlocking broken = fullBlocking();
  broken.duration = std::nan("");
  EXPECT_EQ(test::failureMessage([&] { folder.saveBlockings({{"t1", broken}}); }),
            R"(Can't write the stage blocking: "duration" is not a finite number.)");
  EXPECT_EQ(test::readFile(folder.blockingFile()), written);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.folder())) ++entries;
  EXPECT_EQ(entries, 1u);

  test::writeFile(folder.blockingFile(), "{\"t1\": ");
  EXPECT_EQ(test::failureMessage([&] { folder.blockings(); }), "Can't read the stage blockings: blocking.json is not JSON.");
  EXPECT_EQ(test::failureMessage([&] { StageFolder(root.path(), "../elsewhere"); }), "Unsafe media reference.");
}

}  // namespace
}  // namespace vb

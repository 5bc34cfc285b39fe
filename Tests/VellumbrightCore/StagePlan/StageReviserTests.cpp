#include "VellumbrightCore/StagePlan/StageReviser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"

// The case tables name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vb;
using nlohmann::json;

namespace {

// Takes t1 ... t<count>, numbered from 1, with Alice (speaking) and Bob.
json chapterTakes(int count) {
  json list = json::array();
  for (int n = 1; n <= count; ++n) list.push_back(test::stageTakeObject("t" + std::to_string(n), n, {"Alice", "Bob"}));
  return list;
}

std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> list;
  for (int n = from; n <= to; ++n) list.push_back("t" + std::to_string(n));
  return list;
}

StageSet hallOf(std::vector<std::string> takeIDs) {
  StageSet hall = test::stageSetOf("scene-1", 1, "Hall", std::move(takeIDs));
  hall.props = {{"table", "table", 1.2, 0.75, 0.8, 3, -3, 0, ""}};
  hall.sizes = {{"Alice", "character", 1.7, 0, 0}, {"Bob", "character", 1.9, 0, 0}};
  return hall;
}

// Every take revised with Alice walking across, no camera path; `scene` as the answer's.
test::StageModelServer::Handler reviseEveryTake(json scene = json::object()) {
  return [scene](const test::AskedModel& asked) {
    json answered = json::array();
    for (const json& take : asked.input["takes"]) {
      const double x = take["number"].get<int>() * 0.5 - 2;
      answered.push_back(
          {{"shotId", take["shotId"]},
           {"camera", {{"x", 0}, {"y", 2}, {"z", 8}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}}},
           {"groups", json::array()},
           {"actors",
            {{{"name", "Alice"},
              {"keys",
               {{{"t", 0}, {"x", -1}, {"z", 1}, {"facing", 0}, {"posture", "stand"}, {"on", ""}},
                {{"t", take["duration"]}, {"x", x}, {"z", 1}, {"facing", 90}, {"posture", "stand"}, {"on", ""}}}}}}}});
    }
    json answer = {{"takes", answered}};
    if (!scene.empty()) answer["scene"] = scene;
    return test::ModelReply{200, answer.dump()};
  };
}

StageBlocking current(const std::string& takeID, double duration) {
  StageBlocking blocking;
  blocking.takeID = takeID;
  blocking.duration = duration;
  blocking.camera = {3, 2.5, 8, 0, 1, 0};
  blocking.source = "earlier";
  blocking.shot = "wide";
  blocking.cameraMove = "static";
  blocking.cameraKeys = std::vector<StageCameraKey>{
      {0, 3, 2.5, 8, 0, 1, 0, 40}, {3, 2, 2.5, 8, 0, 1, 0, 40}, {9, 1, 2.5, 8, 0, 1, 0, 40}};
  StageActor alice{"Alice", "character", "waits", {{0, 0, 0, 0, "stand", std::nullopt}, {duration, 2, -1, 45, "sit", std::nullopt}}};
  blocking.actors = {alice};
  return blocking;
}

const StageActor& actor(const StageBlocking& blocking, const std::string& name) {
  for (const StageActor& one : blocking.actors)
    if (one.name == name) return one;
  throw std::runtime_error("no actor " + name);
}

class StageReviser : public test::StagePlanFixture {
 protected:
  StageRevision revise(const std::vector<std::string>& takeIDs, const std::vector<StageSet>& scenes,
                       const std::map<std::string, StageBlocking>& now = {}, const std::string& instruction = "Seat Alice.") {
    return reviseStageBlocking(*library.engine, test::chapterA, takeIDs, instruction, scenes, now, {}, plain());
  }
};

}  // namespace

TEST_F(StageReviser, AChangedSetIsCheckedAndReturnedOnce) {
  store(chapterTakes(3), test::gemini);
  const StageSet hall = hallOf(ids(1, 3));
  const std::string environment(1500, 'e');
  struct Case {
    const char* name;
    json scene;
    bool changed;
    double stageSize;
    std::string environment;
    std::size_t props;
  };
  const std::vector<Case> cases = {
      {"smaller than a room", {{"changed", true}, {"stageSize", 3}, {"environment", environment}}, true, 6,
       std::string(1200, 'e'), 0},
      {"larger than a field", {{"changed", true}, {"stageSize", 55}, {"props", {{{"name", "bench"}, {"kind", "bench"}}}}},
       true, 40, "Bare boards.", 1},
      {"no size", {{"changed", true}, {"stageSize", "12"}}, true, 10, "Bare boards.", 0},
      {"not changed", {{"changed", false}, {"stageSize", 20}}, false, 10, "", 0},
      {"changed as text", {{"changed", "true"}, {"stageSize", 20}}, false, 10, "", 0},
      {"no scene", json::object(), false, 10, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.handle(reviseEveryTake(c.scene));
    const StageRevision revision = revise(ids(1, 3), {hall});
    ASSERT_EQ(revision.blockings.size(), 3u);
    if (!c.changed) {
      EXPECT_TRUE(revision.scenes.empty());
      continue;
    }
    ASSERT_EQ(revision.scenes.size(), 1u);
    const StageSet& set = revision.scenes[0];
    EXPECT_EQ(set.stageSize, c.stageSize);
    EXPECT_EQ(set.environment, c.environment);
    EXPECT_EQ(set.props.size(), c.props);
    EXPECT_EQ(set.source, test::gemini);
    EXPECT_EQ(set.id, hall.id);
    EXPECT_EQ(set.title, hall.title);
    EXPECT_EQ(set.takeIDs, hall.takeIDs);
    EXPECT_EQ(set.createdAt, hall.createdAt);
    EXPECT_EQ(set.sizes, hall.sizes);
  }

  test::AskedModel asked = models.asked().back();
  EXPECT_EQ(asked.instructions.size(), 1316u);
  EXPECT_EQ(asked.maxOutputTokens, 24000);
  EXPECT_EQ(asked.schema["required"], json::array({"scene", "takes"}));
  EXPECT_EQ(asked.schema["properties"]["scene"]["required"],
            json::array({"changed", "environment", "groups", "props", "sizes", "stageSize"}));
  EXPECT_EQ(asked.schema["properties"]["takes"]["items"]["properties"].size(), 7u);
  EXPECT_EQ(asked.input["instruction"], "Seat Alice.");
  EXPECT_EQ(asked.input["scene"]["props"][0]["name"], "table");
}

TEST_F(StageReviser, ASizeForOneCharacterReplacesItsEntry) {
  store(chapterTakes(2), test::gemini);
  StageSet hall = hallOf(ids(1, 2));
  hall.groups = {{"pair", {"Alice", "Bob"}, "together"}};
  models.handle(reviseEveryTake({{"changed", true},
                                 {"sizes", {{{"name", "Alice"}, {"height", 0.3}, {"width", 0}, {"depth", 0}},
                                            {{"name", "Walrus"}, {"height", 2}}}},
                                 {"groups", {{{"name", "pair"}, {"members", {"Alice", "table", "ghost"}}, {"note", ""}}}},
                                 {"props", {{{"name", "table"}, {"kind", "table"}}}}}));
  const StageRevision revision = revise(ids(1, 2), {hall});
  ASSERT_EQ(revision.scenes.size(), 1u);
  const StageSet& set = revision.scenes[0];
  EXPECT_EQ(set.sizes, (std::vector<StageSize>{{"Bob", "character", 1.9, 0, 0}, {"Alice", "character", 0.3, 0, 0}}));
  EXPECT_EQ(set.groups, (std::vector<StageGroup>{{"pair", {"Alice", "table"}, ""}}));
  // The schema names only the batch's cast.
  EXPECT_EQ(models.asked().back().schema["properties"]["scene"]["properties"]["sizes"]["items"]["properties"]["name"]["enum"],
            json::array({"Alice", "Bob"}));
}

TEST_F(StageReviser, ALaterBatchSeesTheSetAsTheEarlierOneLeftIt) {
  store(chapterTakes(13), test::gemini);
  int requests = 0;
  models.handle([&](const test::AskedModel& asked) {
    ++requests;
    return reviseEveryTake({{"changed", true}, {"environment", requests == 1 ? "First" : "Second"}, {"stageSize", 14}})(asked);
  });
  const StageRevision revision = revise(ids(1, 13), {hallOf(ids(1, 13))});
  EXPECT_EQ(revision.blockings.size(), 13u);
  ASSERT_EQ(revision.scenes.size(), 1u);
  EXPECT_EQ(revision.scenes[0].environment, "Second");
  auto asked = models.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].input["scene"]["environment"], "Bare boards.");
  EXPECT_EQ(asked[1].input["scene"]["environment"], "First");
  EXPECT_EQ(asked[1].input["scene"]["stageSize"], 14.0);
  EXPECT_EQ(progress, (std::vector<std::string>{"Revising takes 1\u20139 (1 of 2) with " + test::gemini + "\u2026",
                                                "Revising takes 10\u201313 (2 of 2) with " + test::gemini + "\u2026"}));
}

TEST_F(StageReviser, ATakeAnsweredWithoutACameraPathKeepsItsOwn) {
  json takes = chapterTakes(2);
  takes[0]["end"] = takes[0]["start"].get<double>() + 6;  // t1 is now 6 s long
  store(takes, test::gemini);
  models.handle(reviseEveryTake());
  const StageBlocking was = current("t1", 9);
  const StageRevision revision = revise(ids(1, 2), {}, {{"t1", was}});
  ASSERT_EQ(revision.blockings.size(), 2u);
  const StageBlocking& t1 = revision.blockings[0];
  ASSERT_TRUE(t1.cameraKeys.has_value());
  std::vector<double> times;
  for (const StageCameraKey& key : *t1.cameraKeys) times.push_back(key.t);
  EXPECT_EQ(times, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(t1.cameraKeys->back().x, 1);
  EXPECT_EQ(t1.camera, was.camera);
  EXPECT_EQ(t1.shot, "wide");
  EXPECT_EQ(t1.cameraMove, "static");
  EXPECT_EQ(t1.source, test::gemini);
  EXPECT_EQ(t1.duration, 6);

  // Take 2 had no blocking: the automatic one went as its current one, and it keeps the camera
  // validation gave it, with no path.
  test::AskedModel asked = models.asked().back();
  EXPECT_EQ(asked.input["takes"][0]["currentBlocking"], StageRequests::blockingInput(was));
  EXPECT_EQ(asked.input["takes"][1]["currentBlocking"]["shotId"], "t2");
  EXPECT_EQ(asked.input["takes"][1]["currentBlocking"]["actors"].size(), 2u);
  EXPECT_EQ(revision.blockings[1].camera, (StageCamera{0, 2, 8, 0, 1, 0}));
  EXPECT_FALSE(revision.blockings[1].cameraKeys.has_value());
  EXPECT_FALSE(revision.blockings[1].shot.has_value());

  // An answered camera path wins over the current one.
  models.handle([](const test::AskedModel& asked) {
    json answer = json::parse(reviseEveryTake()(asked).text);
    answer["takes"][0]["shot"] = "close";
    answer["takes"][0]["move"] = "push in";
    answer["takes"][0]["cameraKeys"] = {{{"t", 1}, {"x", 1}, {"y", 1.5}, {"z", 4}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}, {"fov", 30}}};
    return test::ModelReply{200, answer.dump()};
  });
  const StageBlocking answered = revise({"t1"}, {}, {{"t1", was}}).blockings[0];
  EXPECT_EQ(answered.shot, "close");
  EXPECT_EQ(answered.cameraKeys->size(), 3u);  // 0, 1 and 6
  EXPECT_EQ(answered.camera.z, 4);
}

TEST_F(StageReviser, RevisedTakesContinueFromTheTakeBefore) {
  store(chapterTakes(7), test::gemini);
  const StageSet hall = hallOf(ids(4, 7));
  models.handle(reviseEveryTake({{"changed", false}}));
  const StageRevision revision = revise({"t7", "t5", "t6", "t5"}, {hall}, {{"t4", current("t4", 3)}, {"t5", current("t5", 3)}},
                                        " \n Seat Alice at the window.\t\n");
  ASSERT_EQ(revision.blockings.size(), 3u);
  EXPECT_EQ(revision.blockings[0].takeID, "t5");
  // From take 4 as it is now, then from take 5 as this call revised it (not as it is now).
  EXPECT_EQ(actor(revision.blockings[0], "Alice").keys.front().x, 2);
  EXPECT_EQ(actor(revision.blockings[0], "Alice").keys.front().posture, "sit");
  EXPECT_EQ(actor(revision.blockings[1], "Alice").keys.front().x, actor(revision.blockings[0], "Alice").keys.back().x);
  EXPECT_DOUBLE_EQ(actor(revision.blockings[0], "Alice").keys.back().x, 0.5);
  EXPECT_EQ(models.asked().back().input["instruction"], "Seat Alice at the window.");
  EXPECT_FALSE(models.asked().back().input.contains("previousPositions"));

  // Without a set nothing carries over and the answer's set is ignored.
  models.handle(reviseEveryTake({{"changed", true}, {"stageSize", 20}}));
  const StageRevision loose = revise({"t5"}, {}, {{"t4", current("t4", 3)}});
  EXPECT_EQ(actor(loose.blockings[0], "Alice").keys.front().x, -1);
  EXPECT_TRUE(loose.scenes.empty());
  EXPECT_EQ(models.asked().back().input["scene"], StageRequests::sceneInput(nullptr));
}

#include "VellumbrightCore/StagePlan/StageDirector.hpp"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"

// The case tables name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vb;
using nlohmann::json;

namespace {

// Takes t0 ... t<count-1>, numbered from 0, with Alice (speaking) and Bob; t3 also has the key.
json chapterTakes(int count) {
  json list = json::array();
  for (int n = 0; n < count; ++n) {
    list.push_back(test::stageTakeObject("t" + std::to_string(n), n, {"Alice", "Bob"},
                                         n == 3 ? std::vector<std::string>{"key"} : std::vector<std::string>{}));
  }
  return list;
}

std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> list;
  for (int n = from; n <= to; ++n) list.push_back("t" + std::to_string(n));
  return list;
}

// Where an answer puts an actor at the end of take `number`: a place of its own for each take.
double endX(const json& take) { return 1 + take["number"].get<int>() * 0.1; }

// Every take of the request blocked with Alice, Bob and the key, walking from the middle.
test::ModelReply blockEveryTake(const test::AskedModel& asked) {
  json answered = json::array();
  for (const json& take : asked.input["takes"]) {
    json actors = json::array();
    for (const char* name : {"Alice", "Bob", "key"}) {
      actors.push_back({{"name", name},
                        {"height", 1.6},
                        {"width", 0},
                        {"depth", 0},
                        {"action", "talks"},
                        {"path", ""},
                        {"group", ""},
                        {"keys",
                         {{{"t", 0}, {"x", 0.5}, {"z", 0.5}, {"facing", 0}, {"posture", "stand"}, {"on", ""}},
                          {{"t", take["duration"]}, {"x", endX(take)}, {"z", -0.5}, {"facing", 90}, {"posture", "walk"}, {"on", ""}}}}});
    }
    answered.push_back({{"shotId", take["shotId"]},
                        {"camera", {{"x", 0}, {"y", 2}, {"z", 8}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}}},
                        {"groups", json::array()},
                        {"actors", actors}});
  }
  return {200, json{{"takes", answered}}.dump()};
}

StageBlocking existingBlocking(const std::string& takeID) {
  StageBlocking blocking;
  blocking.takeID = takeID;
  blocking.duration = 3;
  blocking.camera = StageCamera::standard();
  blocking.source = "earlier";
  StageActor alice{"Alice", "character", "waits", {{0, 0, 0, 0, "stand", std::nullopt}, {3, 2, -1, 45, "sit", std::nullopt}}};
  StageActor bob{"Bob", "character", "waits", {{0, 0, 0, 0, "stand", std::nullopt}, {3, -2, 1, -90, "walk", std::nullopt}}};
  blocking.actors = {alice, bob};
  return blocking;
}

const StageActor& actor(const StageBlocking& blocking, const std::string& name) {
  for (const StageActor& one : blocking.actors)
    if (one.name == name) return one;
  throw std::runtime_error("no actor " + name);
}

std::set<std::string> names(const StageBlocking& blocking) {
  std::set<std::string> found;
  for (const StageActor& one : blocking.actors) found.insert(one.name);
  return found;
}

class StageDirector : public test::StagePlanFixture {
 protected:
  std::vector<StageBlocking> block(const std::vector<std::string>& takeIDs, const std::vector<StageSet>& scenes,
                                   const std::map<std::string, StageBlocking>& existing = {},
                                   const StageExclusions& exclude = {}) {
    return generateStageBlocking(*library.engine, test::chapterA, takeIDs, scenes, existing, exclude, plain(),
                                 [this](const std::vector<StageBlocking>& batch) { saved.push_back(batch); });
  }

  std::vector<std::vector<StageBlocking>> saved;
};

}  // namespace

TEST_F(StageDirector, BlocksTwelveTakesInTwoBatchesContinuingFromTakeToTake) {
  store(chapterTakes(13), test::gemini);
  const StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(0, 12));
  models.handle(blockEveryTake);
  // Chosen out of order, once twice, with an id of no take.
  std::vector<std::string> chosen = ids(1, 12);
  std::reverse(chosen.begin(), chosen.end());
  chosen.push_back("t5");
  chosen.push_back("elsewhere");
  const std::map<std::string, StageBlocking> existing = {{"t0", existingBlocking("t0")}};
  const std::vector<StageBlocking> made = block(chosen, {hall}, existing);

  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Placing takes 1\u20139 (1 of 2) in scene 1, Hall with " + test::gemini + "\u2026",
                          "Placing takes 10\u201312 (2 of 2) in scene 1, Hall with " + test::gemini + "\u2026"}));
  auto asked = models.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].instructions.size(), 2556u);
  EXPECT_EQ(asked[0].maxOutputTokens, 24000);
  EXPECT_EQ(asked[0].input["takes"].size(), 9u);
  EXPECT_EQ(asked[1].input["takes"].size(), 3u);
  EXPECT_EQ(asked[0].input["scene"]["title"], "Hall");
  EXPECT_EQ(asked[0].input["takes"][0]["mode"], "DIALOGUE");
  EXPECT_EQ(asked[0].schema["required"], json::array({"takes"}));
  EXPECT_EQ(asked[0].schema["properties"]["takes"]["items"]["properties"]["shotId"]["enum"], json(ids(1, 9)));
  EXPECT_EQ(asked[0].schema["properties"]["takes"]["items"]["properties"].size(), 4u);

  ASSERT_EQ(made.size(), 12u);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], std::vector<StageBlocking>(made.begin(), made.begin() + 9));
  EXPECT_EQ(saved[1], std::vector<StageBlocking>(made.begin() + 9, made.end()));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i].takeID, "t" + std::to_string(i + 1));
    EXPECT_EQ(made[i].source, test::gemini);
    EXPECT_EQ(names(made[i]), (i + 1 == 3 ? std::set<std::string>{"Alice", "Bob", "key"} : std::set<std::string>{"Alice", "Bob"}));
  }

  // Batch 1 starts from where take 0 ended; take 1 walks on from there.
  EXPECT_EQ(asked[0].input["previousPositions"], StageRequests::lastPositions(existing.at("t0")));
  EXPECT_EQ(actor(made[0], "Alice").keys.front().x, 2);
  EXPECT_EQ(actor(made[0], "Alice").keys.front().z, -1);
  EXPECT_EQ(actor(made[0], "Bob").keys.front().posture, "stand");  // arrives at rest
  EXPECT_EQ(actor(made[1], "Alice").keys.front().x, actor(made[0], "Alice").keys.back().x);
  // Batch 2 starts from take 9 as this call blocked it.
  EXPECT_EQ(asked[1].input["previousPositions"], StageRequests::lastPositions(made[8]));
  EXPECT_DOUBLE_EQ(asked[1].input["previousPositions"][0]["x"].get<double>(), 1.9);
  EXPECT_EQ(actor(made[9], "Alice").keys.front().x, actor(made[8], "Alice").keys.back().x);
}

TEST_F(StageDirector, ABatchThatFailsReachesNobodyAndStopsTheRun) {
  store(chapterTakes(13), test::gemini);
  const StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(0, 12));
  std::atomic<int> requests = 0;
  models.handle([&](const test::AskedModel& asked) {
    return ++requests == 1 ? blockEveryTake(asked) : test::ModelReply{500, ""};
  });
  try {
    block(ids(1, 12), {hall});
    ADD_FAILURE() << "expected the second batch to fail";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 500);
  }
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(waits, (std::vector<double>{10, 20}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].size(), 9u);

  // A `saved` that fails ends the call: the next batch is never asked for.
  requests = 0;
  models.handle(blockEveryTake);
  const std::size_t before = models.asked().size();
  EXPECT_EQ(test::failureMessage([&] {
              generateStageBlocking(*library.engine, test::chapterA, ids(1, 12), {hall}, {}, {}, plain(),
                                    [](const std::vector<StageBlocking>&) { throw NativeFailure("The disk is full."); });
            }),
            "The disk is full.");
  EXPECT_EQ(models.asked().size() - before, 1u);

  // Nor is it after a stop requested while the first batch was saved.
  std::stop_source stop;
  StagePlanCalls calls = plain();
  calls.stop = stop.get_token();
  EXPECT_THROW(generateStageBlocking(*library.engine, test::chapterA, ids(1, 12), {hall}, {}, {}, calls,
                                     [&](const std::vector<StageBlocking>&) { stop.request_stop(); }),
               platform::TaskCancelled);
  EXPECT_EQ(models.asked().size() - before, 2u);
}

TEST_F(StageDirector, LeftOutNamesAreGoneFromTheInputTheNamesAndTheBlocking) {
  store(chapterTakes(5), test::gemini);
  models.handle(blockEveryTake);
  const std::vector<StageBlocking> made =
      block(ids(2, 3), {test::stageSetOf("scene-1", 1, "Hall", ids(0, 4))}, {}, {{"t2", {"Bob"}}, {"t3", {"key"}}});
  test::AskedModel asked = models.asked().back();
  EXPECT_EQ(asked.input["takes"][0]["characters"].size(), 1u);
  EXPECT_EQ(asked.input["takes"][1]["characters"].size(), 2u);
  EXPECT_EQ(asked.input["takes"][1]["objects"], json::array());
  // Bob is still in take 3; the key is in no take now.
  EXPECT_EQ(asked.schema["properties"]["takes"]["items"]["properties"]["actors"]["items"]["properties"]["name"]["enum"],
            json::array({"Alice", "Bob"}));
  EXPECT_EQ(names(made[0]), std::set<std::string>{"Alice"});
  EXPECT_EQ(names(made[1]), (std::set<std::string>{"Alice", "Bob"}));
}

TEST_F(StageDirector, PositionsCarryOverOnlyFromTheTakeBeforeInTheSet) {
  store(chapterTakes(4), test::gemini);
  const StageBlocking t1 = existingBlocking("t1");
  const std::map<std::string, StageBlocking> existing = {{"t1", t1}, {"t0", existingBlocking("t0")}};
  struct Case {
    const char* name;
    std::vector<std::string> chosen;
    std::vector<StageSet> scenes;
    std::map<std::string, StageBlocking> existing;
    bool sent;       // take 1's last positions go with the request
    bool continued;  // and take 2 starts from them
  };
  const StageSet all = test::stageSetOf("scene-1", 1, "Hall", ids(0, 3));
  const StageSet early = test::stageSetOf("scene-1", 1, "Hall", ids(0, 1));
  const StageSet late = test::stageSetOf("scene-2", 2, "Garden", ids(2, 3));
  const std::vector<Case> cases = {
      {"the take before is blocked, in the same set", {"t2"}, {all}, existing, true, true},
      {"the take before has no blocking", {"t2"}, {all}, {}, false, false},
      {"the take before is in another set", {"t2"}, {early, late}, existing, false, false},
      {"no set", {"t2"}, {}, existing, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.handle(blockEveryTake);
    const std::vector<StageBlocking> made = block(c.chosen, c.scenes, c.existing);
    test::AskedModel asked = models.asked().back();
    EXPECT_EQ(asked.input["previousPositions"], c.sent ? StageRequests::lastPositions(t1) : json::array());
    EXPECT_EQ(actor(made[0], "Alice").keys.front().x, c.continued ? 2 : 0.5);
    // Blockings passed in are never handed back.
    EXPECT_EQ(made.size(), 1u);
  }
  models.handle(blockEveryTake);
  block({"t0"}, {all}, existing);
  EXPECT_EQ(models.asked().back().input["previousPositions"], json::array());
}

TEST_F(StageDirector, TakesTheAnswerLeavesOutStillGetAWholeBlocking) {
  store(chapterTakes(3), test::gemini);
  const StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(0, 2));
  struct Case {
    const char* name;
    json answer;
  };
  const std::vector<Case> cases = {
      {"no takes", json{{"scenes", json::array()}}},
      {"takes of the wrong shape", json{{"takes", {1, 2}}}},
      {"another chapter's take", json{{"takes", {{{"shotId", "elsewhere"}, {"actors", json::array()}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.answer(c.answer);
    const std::vector<StageBlocking> made = block(ids(1, 2), {hall});
    ASSERT_EQ(made.size(), 2u);
    for (const StageBlocking& blocking : made) {
      EXPECT_EQ(names(blocking), (std::set<std::string>{"Alice", "Bob"}));
      EXPECT_EQ(blocking.camera, StageCamera::standard());
      EXPECT_EQ(blocking.setting, hall.setting);
      for (const StageActor& one : blocking.actors) {
        EXPECT_EQ(one.keys.front().t, 0);
        EXPECT_EQ(one.keys.back().t, 3);
      }
    }
  }

  // A second item for the same take is never read.
  json first = json::parse(blockEveryTake({.input = {{"takes", {{{"shotId", "t1"}, {"number", 1}, {"duration", 3}}}}}}).text);
  json twice = first;
  twice["takes"].push_back(first["takes"][0]);
  twice["takes"][1]["camera"]["x"] = 3;
  models.answer(twice);
  EXPECT_EQ(block({"t1"}, {hall})[0].camera.x, 0);
}

TEST_F(StageDirector, TheChapterIsReadOnceAndNotHeldWhileTheModelAnswers) {
  store(chapterTakes(13), test::gemini);
  const StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(0, 12));
  std::atomic<int> requests = 0;
  models.handle([&](const test::AskedModel& asked) {
    if (++requests == 1) {
      // Another window changes the chapter while the first batch is at the model.
      LoadedChapter loaded = load(*library.engine, test::chapterA);
      loaded.project["scriptModel"] = test::openAI;
      loaded.project["shots"][10]["text"] = "Changed meanwhile.";
      save(*library.engine, loaded.project, loaded.revision);
    }
    return blockEveryTake(asked);
  });
  const std::vector<StageBlocking> made = block(ids(1, 12), {hall});
  EXPECT_EQ(made.size(), 12u);
  auto asked = models.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].provider, "gemini");
  EXPECT_EQ(asked[1].input["takes"][0]["text"], "Line 10.");
  EXPECT_EQ(progress.back(), "Placing takes 10\u201312 (2 of 2) in scene 1, Hall with " + test::gemini + "\u2026");
  EXPECT_EQ(made.back().source, test::gemini);
}

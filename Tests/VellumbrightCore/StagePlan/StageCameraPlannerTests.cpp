#include "VellumbrightCore/StagePlan/StageCameraPlanner.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StageModelServer.hpp"
#include "TestSupport/Images.hpp"

// The case tables name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vb;
using nlohmann::json;

namespace {

// Takes t1 ... t<count>, numbered from 1, with Alice (speaking) and Bob, and the key in t2.
json chapterTakes(int count) {
  json list = json::array();
  for (int n = 1; n <= count; ++n) {
    list.push_back(test::stageTakeObject("t" + std::to_string(n), n, {"Alice", "Bob"},
                                         n == 2 ? std::vector<std::string>{"key"} : std::vector<std::string>{}));
  }
  return list;
}

std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> list;
  for (int n = from; n <= to; ++n) list.push_back("t" + std::to_string(n));
  return list;
}

// A shot, a move and two camera keys for every take of the request; the last key asks for a
// field wider than any lens gives.
test::ModelReply planEveryTake(const test::AskedModel& asked) {
  json answered = json::array();
  for (const json& take : asked.input["takes"]) {
    const double x = 2 + take["number"].get<int>() * 0.1;
    answered.push_back(
        {{"shotId", take["shotId"]},
         {"shot", "medium on " + take["shotId"].get<std::string>()},
         {"move", "slow push in"},
         {"cameraKeys",
          {{{"t", 0}, {"x", 1}, {"y", 1.5}, {"z", 6}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}, {"fov", 40}},
           {{"t", take["duration"]}, {"x", x}, {"y", 1.6}, {"z", 5}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}, {"fov", 100}}}}});
  }
  return {200, json{{"takes", answered}}.dump()};
}

StageBlocking staged(const std::string& takeID, double duration = 3) {
  StageBlocking blocking;
  blocking.takeID = takeID;
  blocking.duration = duration;
  blocking.camera = {4, 2, 7, 0, 1, 0};
  blocking.source = "earlier";
  blocking.shot = "given";
  blocking.cameraKeys = std::vector<StageCameraKey>{{0, 4, 2, 7, 0, 1, 0, 30}, {duration, -4, 2, 7, 0, 1, 0, 30}};
  StageActor alice{"Alice", "character", "waits", {{0, 0, 0, 0, "stand", std::nullopt}, {duration, 1, 1, 0, "sit", std::nullopt}}};
  alice.height = 1.2;
  blocking.actors = {alice};
  return blocking;
}

class StageCameraPlanner : public test::StagePlanFixture {
 protected:
  std::vector<StageBlocking> plan(const std::vector<std::string>& takeIDs, const std::vector<StageSet>& scenes,
                                  const std::map<std::string, StageBlocking>& blockings = {},
                                  const std::map<std::string, std::string>& views = {}, const std::string& direction = "") {
    return planStageCameras(*library.engine, test::chapterA, takeIDs, scenes, blockings, {}, views, direction, plain(),
                            [this](const std::vector<StageBlocking>& batch) { saved.push_back(batch); });
  }

  std::vector<std::vector<StageBlocking>> saved;
};

}  // namespace

TEST_F(StageCameraPlanner, PicturesGoToEveryModelButTheLocalOne) {
  const std::string png = test::encodedImage(".png", 12, 8);
  const std::map<std::string, std::string> views = {{"t4", png}, {"t9", test::encodedImage(".png")}};
  for (const std::string& model : {test::gemini, test::openAI, test::ollama}) {
    SCOPED_TRACE(model);
    store(chapterTakes(9), model);
    models.handle(planEveryTake);
    progress.clear();
    const std::vector<StageBlocking> made = plan(ids(3, 5), {test::stageSetOf("scene-1", 1, "Hall", ids(1, 9))}, {}, views);
    EXPECT_EQ(progress, std::vector<std::string>{"Planning the camera for takes 3\u20135 (1 of 1) in scene 1, Hall with " +
                                                 model + "\u2026"});
    test::AskedModel asked = models.asked().back();
    if (model == test::ollama) {
      EXPECT_TRUE(asked.images.empty());
      EXPECT_EQ(asked.texts.size(), 1u);
      EXPECT_EQ(asked.body.find(platform::Crypto::base64Encode(png)), std::string::npos);
      EXPECT_EQ(asked.schema["properties"]["takes"]["items"]["properties"]["shotId"]["enum"], json(ids(3, 5)));
    } else {
      EXPECT_EQ(asked.texts, (std::vector<std::string>{asked.texts.front(),
                                                       "Take 4 (shotId t4): top-down plan on the left, wide view on the right."}));
      ASSERT_EQ(asked.images.size(), 1u);
      EXPECT_EQ(asked.images[0].first, "image/png");
      EXPECT_EQ(asked.images[0].second, png);
      EXPECT_EQ(asked.instructions.size(), 2644u);
      EXPECT_EQ(asked.maxOutputTokens, 12000);
      if (asked.name) {
        EXPECT_EQ(*asked.name, "stage_camera");
      }
    }
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[1].shot, "medium on t4");
  }
}

TEST_F(StageCameraPlanner, EachBatchContinuesFromTheCameraJustPlanned) {
  json takes = chapterTakes(11);
  takes[9]["end"] = takes[9]["start"];  // t10 has no length
  takes[9]["videoPrompt"] = std::string(2100, 'p');
  takes[9]["continuity"] = std::string(700, 'c');
  takes[9]["text"] = std::string(900, 'x');
  takes[9]["visual"] = std::string(1600, 'v');
  store(takes, test::gemini);
  StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(1, 11));
  hall.sizes = {{"Alice", "character", 1.4, 0, 0}};
  models.handle(planEveryTake);
  const std::vector<StageBlocking> made = plan(ids(1, 11), {hall}, {{"t9", staged("t9")}});

  auto asked = models.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].input["previousCamera"], json::object());  // the chapter's first take
  EXPECT_EQ(asked[0].input["authorDirection"], "");
  // Take 9 was given with its own camera; batch 2 carries on from the one just planned.
  EXPECT_EQ(asked[0].input["takes"][8]["currentCamera"]["shot"], "given");
  json previous = asked[1].input["previousCamera"];
  EXPECT_EQ(previous["shot"], "medium on t9");
  EXPECT_DOUBLE_EQ(previous["x"].get<double>(), 2.9);
  EXPECT_EQ(previous["fov"], 75.0);
  EXPECT_EQ(previous.size(), 8u);

  json t10 = asked[1].input["takes"][0];
  EXPECT_EQ(t10.size(), 13u);
  EXPECT_EQ(t10["duration"], 0.2);
  EXPECT_EQ(t10["aspect"], "16:9");
  EXPECT_EQ(t10["mode"], "DIALOGUE");
  EXPECT_EQ(t10["speaker"], "Alice");
  EXPECT_EQ(t10["text"], std::string(800, 'x'));
  EXPECT_EQ(t10["visualDirection"], std::string(1500, 'v'));
  EXPECT_EQ(t10["renderPrompt"], std::string(2000, 'p'));
  EXPECT_EQ(t10["continuity"], std::string(600, 'c'));
  EXPECT_EQ(t10["currentCamera"], (json{{"shot", ""}, {"move", ""}, {"cameraKeys", json::array()}}));
  EXPECT_EQ(t10["blocking"].size(), 2u);
  EXPECT_EQ(t10["blocking"]["actors"].size(), 2u);
  EXPECT_EQ(t10["blocking"]["actors"][0]["keys"].back()["t"], 0.2);
  // Sizes: the set's entry for Alice, the standing height for Bob, half a metre for the key.
  EXPECT_EQ(t10["sizes"], (json{{{"name", "Alice"}, {"height", 1.4}}, {{"name", "Bob"}, {"height", 1.7}}}));
  EXPECT_EQ(asked[0].input["takes"][1]["sizes"][2], (json{{"name", "key"}, {"height", 0.5}}));
  EXPECT_EQ(asked[0].input["takes"][8]["sizes"], (json{{{"name", "Alice"}, {"height", 1.2}}}));

  ASSERT_EQ(made.size(), 11u);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].size(), 2u);
  EXPECT_EQ(made[8].actors, staged("t9").actors);  // only the camera changes
  ASSERT_TRUE(made[8].cameraKeys.has_value());
  EXPECT_EQ(made[8].cameraKeys->back().fov, 75);
  EXPECT_EQ(made[8].cameraMove, "slow push in");
  EXPECT_EQ(made[8].camera, (StageCamera{1, 1.5, 6, 0, 1, 0}));
}

TEST_F(StageCameraPlanner, ThePreviousCameraComesOnlyFromTheSameSet) {
  store(chapterTakes(3), test::gemini);
  const std::map<std::string, StageBlocking> blockings = {{"t1", staged("t1")}};
  struct Case {
    const char* name;
    std::vector<StageSet> scenes;
    json previous;
  };
  const json fromT1 = {{"shot", "given"}, {"x", -4.0}, {"y", 2.0}, {"z", 7.0}, {"targetX", 0.0},
                       {"targetY", 1.0},  {"targetZ", 0.0}, {"fov", 30.0}};
  const std::vector<Case> cases = {
      {"another set", {test::stageSetOf("scene-1", 1, "Hall", {"t1"}), test::stageSetOf("scene-2", 2, "Yard", ids(2, 3))},
       json::object()},
      {"the same set", {test::stageSetOf("scene-1", 1, "Hall", ids(1, 3))}, fromT1},
      {"no set", {}, fromT1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.handle(planEveryTake);
    plan(ids(2, 3), c.scenes, blockings);
    EXPECT_EQ(models.asked().back().input["previousCamera"], c.previous);
  }
  EXPECT_EQ(progress.back(), "Planning the camera for takes 2\u20133 (1 of 1) with " + test::gemini + "\u2026");
}

TEST_F(StageCameraPlanner, AnAnswerWithoutTakesKeepsEveryCamera) {
  store(chapterTakes(11), test::gemini);
  const StageSet hall = test::stageSetOf("scene-1", 1, "Hall", ids(1, 11));
  for (const json& answer : {json::object(), json{{"takes", {{{"shotId", "t99"}, {"cameraKeys", json::array()}}}}}}) {
    SCOPED_TRACE(answer.dump());
    saved.clear();
    models.answer(answer);
    models.answer(answer);
    const std::vector<StageBlocking> made = plan(ids(1, 11), {hall}, {{"t1", staged("t1")}});
    ASSERT_EQ(made.size(), 11u);
    EXPECT_EQ(made[0], staged("t1"));
    EXPECT_EQ(made[1].camera, StageCamera::standard());
    EXPECT_FALSE(made[1].cameraKeys.has_value());
    EXPECT_EQ(made[1].source, "automatic");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].size(), 9u);
  }

  // Only the first of two objects for one take is applied.
  json first = json::parse(planEveryTake({.input = {{"takes", {{{"shotId", "t1"}, {"number", 1}, {"duration", 3}}}}}}).text);
  json twice = first;
  twice["takes"].push_back(first["takes"][0]);
  twice["takes"][1]["shot"] = "the second";
  models.answer(twice);
  EXPECT_EQ(plan({"t1"}, {hall})[0].shot, "medium on t1");
}

TEST_F(StageCameraPlanner, TheAuthorsDirectionIsCutTo4000Characters) {
  store(chapterTakes(1), test::gemini);
  models.handle(planEveryTake);
  std::string direction;
  for (int i = 0; i < 4100; ++i) direction += i % 2 ? "a" : "\u00e9";
  plan({"t1"}, {}, {}, {}, direction);
  const std::string sent = models.asked().back().input["authorDirection"];
  EXPECT_EQ(platform::Text::graphemeCount(sent), 4000u);
  EXPECT_EQ(sent, platform::Text::graphemePrefix(direction, 4000));
}

TEST(StageCameraInput, ThePicturesFollowTheDocumentExceptForTheLocalModel) {
  StageTake t3;
  t3.id = "t3";
  t3.number = 3;
  StageTake t4 = t3;
  t4.id = "t4";
  t4.number = 4;
  const std::string png = test::encodedImage(".png");
  const std::map<std::string, std::string> views = {{"t4", png}, {"t9", "not in the batch"}};
  json document = {{"takes", json::array()}};
  for (const std::string& model : {test::gemini, test::openAI, std::string("claude-sonnet-5-5"), test::ollama}) {
    SCOPED_TRACE(model);
    const std::vector<NativeScriptInput> input = stageCameraInput(document, {t3, t4}, views, model);
    ASSERT_EQ(input.size(), model == test::ollama ? 1u : 3u);
    EXPECT_EQ(input[0].kind, NativeScriptInput::Kind::text);
    EXPECT_EQ(input[0].text, document.dump());
    if (input.size() < 3) continue;
    EXPECT_EQ(input[1].text, "Take 4 (shotId t4): top-down plan on the left, wide view on the right.");
    EXPECT_EQ(input[2].kind, NativeScriptInput::Kind::image);
    EXPECT_EQ(input[2].mime, "image/png");
    EXPECT_EQ(input[2].data, png);
  }
}

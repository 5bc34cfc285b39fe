#include "VellumbrightCore/StagePlan/StageDesigner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"

using namespace vb;
using nlohmann::json;

namespace {

json takes(int first, int count, const std::vector<std::string>& cast = {"Alice"}) {
  json list = json::array();
  for (int n = first; n < first + count; ++n) list.push_back(test::stageTakeObject("t" + std::to_string(n), n, cast));
  return list;
}

class StageDesigner : public test::StagePlanFixture {};

}  // namespace

TEST_F(StageDesigner, SixtyOneTakesInTwoRequestsOnEveryCloudModel) {
  for (const std::string& model : {test::gemini, test::openAI}) {
    SCOPED_TRACE(model);
    store(takes(1, 61), model);
    progress.clear();
    const std::size_t before = models.asked().size();
    models.answer(json{{"scenes", json::array()}});
    models.answer(json{{"scenes", json::array()}});
    const std::vector<StageSet> sets = planStageScenes(*library.engine, test::chapterA, {}, plain());

    EXPECT_EQ(progress, (std::vector<std::string>{"Finding scenes in takes 1\u201360 with " + model + "\u2026",
                                                  "Finding scenes in takes 61\u201361 with " + model + "\u2026"}));
    auto asked = models.asked();
    ASSERT_EQ(asked.size() - before, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      test::AskedModel& one = asked[before + i];
      EXPECT_EQ(one.provider, model == test::gemini ? "gemini" : "openai");
      if (one.name) {
        EXPECT_EQ(*one.name, "stage_scenes");
      }
      EXPECT_EQ(one.maxOutputTokens, 20000);
      EXPECT_EQ(one.instructions.size(), 2207u);
      EXPECT_EQ(one.input["takes"].size(), i == 0 ? 60u : 1u);
      EXPECT_EQ(one.input.contains("openScene"), i == 1);
      json scene = one.schema["properties"]["scenes"]["items"];
      EXPECT_EQ(scene["properties"]["firstShotId"]["enum"].size(), i == 0 ? 60u : 1u);
      EXPECT_EQ(scene["properties"]["lastShotId"]["enum"].front(), i == 0 ? "t1" : "t61");
      EXPECT_EQ(scene["properties"]["sizes"]["items"]["properties"]["name"]["enum"], json::array({"Alice"}));
    }
    EXPECT_EQ(asked[before + 1].input["openScene"]["title"], "Scene 1");
    EXPECT_EQ(asked[before + 1].input["openScene"]["stageSize"], 10.0);
    json first = asked[before].input["takes"][0];
    EXPECT_FALSE(first.contains("mode"));
    EXPECT_EQ(first["characters"], (json{{{"name", "Alice"}, {"description", "A girl in a blue dress."}}}));

    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].id, "scene-1");
    EXPECT_EQ(sets[0].title, "Scene 1");
    EXPECT_EQ(sets[0].stageSize, 10);
    EXPECT_EQ(sets[0].takeIDs.size(), 61u);
    EXPECT_EQ(sets[0].source, model);
    EXPECT_EQ(sets[0].createdAt, library.clock);
  }
}

TEST_F(StageDesigner, ProgressNamesTakeNumbersAndAnEmptyChapterSendsNothing) {
  store(takes(5, 60), test::gemini);
  models.answer(json{{"scenes", json::array()}});
  planStageScenes(*library.engine, test::chapterA, {}, plain());
  EXPECT_EQ(progress, std::vector<std::string>{"Finding scenes in takes 5\u201364 with " + test::gemini + "\u2026"});

  store(json::array(), test::gemini);
  progress.clear();
  EXPECT_EQ(test::failureMessage([&] { planStageScenes(*library.engine, test::chapterA, {}, plain()); }),
            "This chapter has no takes yet.");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(models.asked().size(), 1u);
  EXPECT_EQ(test::failureMessage([&] { planStageScenes(*library.engine, test::chapterB, {}, plain()); }),
            "Chapter not found.");
}

TEST_F(StageDesigner, LaterRequestsContinueTheOpenSceneAndNumberOn) {
  store(takes(1, 65), test::gemini);
  // The first request ends on a hall from take 40; the second continues it and opens a garden.
  models.answer(json{{"scenes",
                      {{{"firstShotId", "t1"}, {"title", "Porch"}, {"stageSize", 8}},
                       {{"firstShotId", "t40"}, {"title", "Hall"}, {"stageSize", 12}, {"environment", "Long hall."}}}}});
  models.answer(json{{"scenes",
                      {{{"firstShotId", "t61"}, {"continuesOpenScene", true}},
                       {{"firstShotId", "t63"}, {"title", "Garden"}, {"stageSize", 20}}}}});
  const std::vector<StageSet> sets = planStageScenes(*library.engine, test::chapterA, {}, plain());
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1].id, "scene-2");
  EXPECT_EQ(sets[1].title, "Hall");
  EXPECT_EQ(sets[1].takeIDs.size(), 23u);  // t40 to t62
  EXPECT_EQ(sets[1].takeIDs.back(), "t62");
  EXPECT_EQ(sets[2].id, "scene-3");
  EXPECT_EQ(sets[2].number, 3);
  EXPECT_EQ(sets[2].title, "Garden");
  EXPECT_EQ(sets[2].stageSize, 20);
  json open = models.asked()[1].input["openScene"];
  EXPECT_EQ(open["title"], "Hall");
  EXPECT_EQ(open["environment"], "Long hall.");
  EXPECT_EQ(open["stageSize"], 12.0);
}

TEST_F(StageDesigner, LeftOutNamesLeaveTheInputsAndTheSizeNames) {
  json list = json::array({test::stageTakeObject("t1", 1, {"Alice", "Bob"}, {"key"}),
                           test::stageTakeObject("t2", 2, {"Alice"}, {"key"})});
  store(list, test::gemini);
  models.answer(json{{"scenes", json::array()}});
  planStageScenes(*library.engine, test::chapterA, {{"t1", {"Bob", "key"}}}, plain());
  test::AskedModel asked = models.asked().back();
  EXPECT_EQ(asked.input["takes"][0]["characters"].size(), 1u);
  EXPECT_EQ(asked.input["takes"][0]["objects"], json::array());
  EXPECT_EQ(asked.input["takes"][1]["objects"][0]["name"], "key");
  // Bob is nowhere else; the key still is, in take 2.
  EXPECT_EQ(asked.schema["properties"]["scenes"]["items"]["properties"]["sizes"]["items"]["properties"]["name"]["enum"],
            json::array({"Alice", "key"}));

  // With no names left, the size names are free text.
  models.answer(json{{"scenes", json::array()}});
  planStageScenes(*library.engine, test::chapterA, {{"t1", {"Alice", "Bob", "key"}}, {"t2", {"Alice", "key"}}}, plain());
  EXPECT_EQ(models.asked().back().schema["properties"]["scenes"]["items"]["properties"]["sizes"]["items"]["properties"]["name"],
            (json{{"type", "string"}}));
}

TEST_F(StageDesigner, SetsAreSplitWhereTheChaptersScenesChange) {
  store(takes(1, 4), test::gemini, [](json& chapter) {
    chapter["scenes"] = {{{"id", "s-a"}, {"number", 1}}, {{"id", "s-b"}, {"number", 2}}};
    for (int i = 0; i < 4; ++i) chapter["shots"][i]["sceneId"] = i < 2 ? "s-a" : "s-b";
  });
  models.answer(json{{"scenes", {{{"firstShotId", "t1"}, {"title", "Hall"}}}}});
  const std::vector<StageSet> sets = planStageScenes(*library.engine, test::chapterA, {}, plain());
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].title, "Hall (continued)");
  EXPECT_EQ(sets[1].takeIDs, (std::vector<std::string>{"t3", "t4"}));
  EXPECT_EQ(models.asked()[0].input["takes"][2]["chapterScene"], 2);
}

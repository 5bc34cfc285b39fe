#include "VellumbrightCore/StagePlan/StageRequests.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/StagePlan/StageDesigner.hpp"
#include "VellumbrightCore/StagePlan/StagePrompts.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::set<std::string> keys(const json& object) {
  std::set<std::string> names;
  for (const auto& [key, value] : object.items()) names.insert(key);
  return names;
}

StageTake take(const std::string& id, std::int64_t number = 1) {
  StageTake made;
  made.id = id;
  made.number = number;
  made.start = 1;
  made.end = 4;
  return made;
}

std::vector<std::size_t> sizes(const std::vector<StageBatch>& batches) {
  std::vector<std::size_t> counts;
  for (const StageBatch& batch : batches) counts.push_back(batch.takes.size());
  return counts;
}

std::vector<std::string> setIDs(const std::vector<StageBatch>& batches) {
  std::vector<std::string> ids;
  for (const StageBatch& batch : batches) ids.push_back(batch.scene ? batch.scene->id : "-");
  return ids;
}

}  // namespace

TEST(StageRequests, ThePromptsAreKeptToTheByte) {
  struct Case {
    const char* name;
    std::string_view prompt;
    std::size_t characters;
    std::size_t bytes;
    const char* begins;
  };
  for (const Case& c : {Case{"production designer", StagePrompts::designerPrompt, 2205, 2207, "You are a production"},
                        Case{"stage director", StagePrompts::directorPrompt, 2548, 2556, "You are a stage director"},
                        Case{"reviser", StagePrompts::reviserPrompt, 1316, 1316, "You are revising"},
                        Case{"director of photography", StagePrompts::cameraPrompt, 2635, 2644,
                             "You are the director of photography"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Text::graphemeCount(c.prompt), c.characters);
    EXPECT_EQ(c.prompt.size(), c.bytes);
    EXPECT_EQ(c.prompt.substr(0, std::string_view(c.begins).size()), c.begins);
    EXPECT_NE(c.prompt.back(), ' ');
  }
  EXPECT_NE(StagePrompts::designerPrompt.find("stageSize (side of the square stage in metres: 8\u201314 for rooms"),
            std::string_view::npos);
  EXPECT_NE(StagePrompts::directorPrompt.find("\"walks around the left of the table to the little door, then kneels"),
            std::string_view::npos);
  EXPECT_NE(StagePrompts::cameraPrompt.find("(the 180\u00b0 rule)"), std::string_view::npos);
  EXPECT_TRUE(StagePrompts::reviserPrompt.ends_with("follow its scene, environment, action and camera."));
}

TEST(StageRequests, TakeSchemaHasExactlyItsProperties) {
  const std::vector<std::string> ids = {"t1", "t2"};
  json plain = StageRequests::takeSchema(ids, {}, false);
  EXPECT_EQ(keys(plain["properties"]), (std::set<std::string>{"shotId", "camera", "groups", "actors"}));
  EXPECT_EQ(plain["required"], json::array({"actors", "camera", "groups", "shotId"}));
  EXPECT_EQ(plain["additionalProperties"], false);
  EXPECT_EQ(plain["type"], "object");
  EXPECT_EQ(plain["properties"]["shotId"], (json{{"type", "string"}, {"enum", ids}}));
  json actor = plain["properties"]["actors"]["items"];
  EXPECT_EQ(actor["properties"]["name"], (json{{"type", "string"}}));
  EXPECT_EQ(actor["required"],
            json::array({"action", "depth", "group", "height", "keys", "name", "path", "width"}));
  json key = actor["properties"]["keys"]["items"];
  EXPECT_EQ(key["properties"]["posture"]["enum"],
            json::array({"stand", "walk", "run", "sit", "kneel", "crouch", "lie", "reach", "point"}));
  EXPECT_EQ(keys(plain["properties"]["camera"]["properties"]),
            (std::set<std::string>{"x", "y", "z", "targetX", "targetY", "targetZ"}));
  EXPECT_EQ(plain["properties"]["groups"]["items"], StageRequests::groupSchema());

  json named = StageRequests::takeSchema(ids, {"Alice", "key"}, true);
  EXPECT_EQ(named["properties"].size(), 7u);
  EXPECT_EQ(named["required"], json::array({"actors", "camera", "cameraKeys", "groups", "move", "shot", "shotId"}));
  EXPECT_EQ(named["properties"]["actors"]["items"]["properties"]["name"]["enum"], json::array({"Alice", "key"}));
  EXPECT_EQ(named["properties"]["cameraKeys"]["items"], StageRequests::cameraKeySchema());
  EXPECT_EQ(StageRequests::cameraKeySchema()["required"],
            json::array({"fov", "t", "targetX", "targetY", "targetZ", "x", "y", "z"}));

  EXPECT_EQ(StageRequests::sizeSchema({})["properties"]["name"], (json{{"type", "string"}}));
  EXPECT_EQ(StageRequests::sizeSchema({"Alice"})["properties"]["name"]["enum"], json::array({"Alice"}));
  EXPECT_FALSE(StageRequests::sizeSchema({}).at("properties").contains("kind"));
  EXPECT_EQ(StageRequests::propSchema()["properties"]["kind"]["enum"].size(), 22u);
  EXPECT_EQ(StageRequests::propSchema()["properties"]["kind"]["enum"].back(), "generic");
  json camera = StageRequests::cameraSchema(ids);
  EXPECT_EQ(camera["required"], json::array({"takes"}));
  EXPECT_EQ(camera["properties"]["takes"]["items"]["required"], json::array({"cameraKeys", "move", "shot", "shotId"}));
}

TEST(StageRequests, SceneInputs) {
  json empty = StageRequests::sceneInput(nullptr);
  EXPECT_TRUE(empty["stageSize"].is_number_integer());
  EXPECT_EQ(empty, (json{{"title", ""},
                         {"setting", ""},
                         {"environment", ""},
                         {"stageSize", 10},
                         {"props", json::array()},
                         {"sizes", json::array()},
                         {"groups", json::array()}}));

  StageSet set = test::stageSetOf("scene-2", 2, "Garden", {"t1"});
  set.stageSize = 12.5;
  set.props = {{"table", "table", 1.2, 0.75, 0.8, 1, -1, 30, ""}, {"lamp", "generic", 0.2, 0.4, 0.2, 1, -1, 0, "table"}};
  set.sizes = {{"Alice", "character", 1.4, 0, 0}};
  set.groups = {{"tea", {"table", "lamp"}, "set for two"}};
  json full = StageRequests::sceneInput(&set);
  EXPECT_EQ(full["stageSize"], 12.5);
  EXPECT_EQ(full["props"][1], (json{{"name", "lamp"}, {"kind", "generic"}, {"width", 0.2}, {"height", 0.4}, {"depth", 0.2},
                                    {"x", 1.0}, {"z", -1.0}, {"rotation", 0.0}, {"on", "table"}}));
  EXPECT_EQ(full["sizes"][0], (json{{"name", "Alice"}, {"kind", "character"}, {"height", 1.4}, {"width", 0.0}, {"depth", 0.0}}));
  EXPECT_EQ(full["groups"][0], (json{{"name", "tea"}, {"members", {"table", "lamp"}}, {"note", "set for two"}}));
  EXPECT_EQ(full["title"], "Garden");
}

TEST(StageRequests, TakeInputsAndDescriptions) {
  json chapter = {
      {"characters", {{{"name", "Alice"}, {"description", std::string(301, 'd')}}, {{"name", "Hatter"}}, {{"name", 7}}}},
      {"objects", {{{"name", "Alice"}, {"description", "an object named like her"}}, {{"name", "key"}, {"description", "gold"}}}}};
  const StageDescriptions descriptions = StageRequests::stageDescriptions(chapter);
  EXPECT_EQ(descriptions.at("Alice"), std::string(300, 'd'));
  EXPECT_EQ(descriptions.at("Hatter"), "");
  EXPECT_EQ(descriptions.at("key"), "gold");
  EXPECT_EQ(descriptions.size(), 3u);
  EXPECT_TRUE(StageRequests::stageDescriptions(json{{"characters", {1, 2}}}).empty());

  StageTake t = take("t1", 4);
  t.start = 5;
  t.end = 4;  // ends before it starts
  t.role = "Alice";
  t.characters = {"Alice", "Walrus"};
  t.objects = {"key"};
  t.mode = "DIALOGUE";
  for (int i = 0; i < 2100; ++i) t.text += "e\u0301";  // one reader's character, two code points
  t.visual = std::string(1300, 'v');
  json brief = StageRequests::stageTakeInput(t, descriptions, false);
  EXPECT_FALSE(brief.contains("mode"));
  EXPECT_FALSE(brief.contains("chapterScene"));
  EXPECT_FALSE(brief.contains("scriptDirection"));
  EXPECT_EQ(brief["duration"], 0.2);
  EXPECT_EQ(brief["speaker"], "Alice");
  EXPECT_TRUE(brief["number"].is_number_integer());
  EXPECT_EQ(platform::Text::graphemeCount(brief["text"].get<std::string>()), 500u);
  EXPECT_EQ(brief["visualDirection"], std::string(300, 'v'));
  EXPECT_EQ(brief["characters"], (json{{{"name", "Alice"}, {"description", std::string(300, 'd')}},
                                       {{"name", "Walrus"}, {"description", ""}}}));
  EXPECT_EQ(brief["objects"], (json{{{"name", "key"}, {"description", "gold"}}}));

  t.chapterScene = 3;
  t.direction = std::string(2100, 's');
  json full = StageRequests::stageTakeInput(t, descriptions, true);
  EXPECT_EQ(full["mode"], "DIALOGUE");
  EXPECT_TRUE(full["chapterScene"].is_number_integer());
  EXPECT_EQ(full["chapterScene"], 3);
  EXPECT_EQ(full["scriptDirection"], std::string(2000, 's'));
  EXPECT_EQ(platform::Text::graphemeCount(full["text"].get<std::string>()), 2000u);
  EXPECT_EQ(full["visualDirection"], std::string(1200, 'v'));
  EXPECT_EQ(StageRequests::stageTakeInput(t, descriptions, false)["scriptDirection"], std::string(600, 's'));
  t.role = "Narrator";
  EXPECT_EQ(StageRequests::stageTakeInput(t, descriptions, false)["speaker"], "");
}

TEST(StageRequests, BlockingInputsAndLastPositions) {
  StageBlocking blocking;
  blocking.takeID = "t1";
  blocking.camera = {1, 2, 3, 4, 5, 6};
  StageActor alice;
  alice.name = "Alice";
  alice.kind = "character";
  alice.action = "waits";
  alice.keys = {{0, 1, 1, 0, "sit", "chair"}, {2, 2, -1, 90, std::nullopt, std::nullopt}};
  StageActor key;
  key.name = "key";
  key.kind = "object";
  StageActor bob;
  bob.name = "Bob";
  bob.kind = "character";
  bob.height = 1.9;
  bob.path = "round the table";
  bob.group = "pair";
  bob.keys = {{0, -1, 0, 180, "walk", std::nullopt}};
  blocking.actors = {alice, key, bob};

  json input = StageRequests::blockingInput(blocking);
  EXPECT_EQ(input["shot"], "");
  EXPECT_EQ(input["move"], "");
  EXPECT_EQ(input["cameraKeys"], json::array());
  EXPECT_EQ(input["groups"], json::array());
  EXPECT_EQ(input["camera"], (json{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"targetX", 4.0}, {"targetY", 5.0}, {"targetZ", 6.0}}));
  EXPECT_EQ(input["actors"][0]["height"], 0);
  EXPECT_EQ(input["actors"][0]["path"], "");
  EXPECT_EQ(input["actors"][0]["keys"][1], (json{{"t", 2.0}, {"x", 2.0}, {"z", -1.0}, {"facing", 90.0}, {"posture", "stand"}, {"on", ""}}));
  EXPECT_EQ(input["actors"][2]["height"], 1.9);
  EXPECT_EQ(input["actors"][2]["group"], "pair");
  EXPECT_FALSE(input["actors"][0].contains("kind"));

  blocking.shot = "wide";
  blocking.cameraMove = "static";
  blocking.cameraKeys = std::vector<StageCameraKey>{{0, 1, 2, 3, 0, 1, 0, 40}};
  blocking.groups = std::vector<StageGroup>{{"pair", {"Alice", "Bob"}, ""}};
  json moved = StageRequests::blockingInput(blocking);
  EXPECT_EQ(moved["cameraKeys"][0]["fov"], 40.0);
  EXPECT_EQ(moved["shot"], "wide");
  EXPECT_EQ(moved["groups"][0]["members"], json::array({"Alice", "Bob"}));

  // The object without keys is left out.
  EXPECT_EQ(StageRequests::lastPositions(blocking),
            (json{{{"name", "Alice"}, {"x", 2.0}, {"z", -1.0}, {"facing", 90.0}, {"posture", "stand"}, {"on", ""}},
                  {{"name", "Bob"}, {"x", -1.0}, {"z", 0.0}, {"facing", 180.0}, {"posture", "walk"}, {"on", ""}}}));
  blocking.actors = {key};
  EXPECT_EQ(StageRequests::lastPositions(blocking), json::array());

  EXPECT_EQ(StageRequests::inputText(json{{"path", "a/b"}}), R"({"path":"a/b"})");
  EXPECT_EQ(StageRequests::inputText(json{{"text", std::string("\xff\xfe")}}), "null");
}

TEST(StageRequests, BatchesFollowTheSets) {
  std::vector<StageTake> twenty;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(take("t" + std::to_string(i)));
    ids.push_back(twenty.back().id);
  }
  const StageSet all = test::stageSetOf("scene-1", 1, "All", ids);
  EXPECT_EQ(sizes(stageBatches(twenty, {all}, stageBatchSize)), (std::vector<std::size_t>{9, 9, 2}));
  EXPECT_EQ(stageBatches(twenty, {all}, 9)[1].takes.front().id, "t9");
  EXPECT_EQ(sizes(stageBatches(twenty, {all}, 1)), std::vector<std::size_t>(20, 1));
  EXPECT_EQ(sizes(stageBatches(twenty, {all}, 0)), std::vector<std::size_t>(20, 1));
  EXPECT_TRUE(stageBatches({}, {all}, 9).empty());

  const std::vector<StageTake> four = {take("a1"), take("a2"), take("b1"), take("a3")};
  const StageSet a = test::stageSetOf("scene-a", 1, "A", {"a1", "a2", "a3"});
  const StageSet b = test::stageSetOf("scene-b", 2, "B", {"b1", "a1"});
  const auto batches = stageBatches(four, {a, b}, 9);
  EXPECT_EQ(setIDs(batches), (std::vector<std::string>{"scene-a", "scene-b", "scene-a"}));
  EXPECT_EQ(sizes(batches), (std::vector<std::size_t>{2, 1, 1}));
  // Listed by both, a1 goes with the first set given.
  EXPECT_EQ(setIDs(stageBatches({take("a1")}, {b, a}, 9)), (std::vector<std::string>{"scene-b"}));
  const auto loose = stageBatches({take("x1"), take("x2"), take("a1")}, {a}, 9);
  EXPECT_EQ(setIDs(loose), (std::vector<std::string>{"-", "scene-a"}));
  EXPECT_EQ(sizes(loose), (std::vector<std::size_t>{2, 1}));
}

class StageRequestStep : public test::StagePlanFixture {};

TEST_F(StageRequestStep, ServerErrorsAreTriedAgainAndOtherFailuresEndTheCall) {
  const std::string retry = "the model\u2019s server had an error; trying again (attempt ";
  const auto finding = [](const std::string& model) {
    return "Finding scenes in takes 1\u20131 with " + model + "\u2026";
  };
  struct Case {
    const char* name;
    std::string model;
    std::vector<test::ModelReply> replies;
    std::string failure;  // empty: the call succeeds
    std::vector<std::string> retries;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"two 429s, then an answer", test::gemini, {{429, ""}, {429, ""}, {200, R"({"scenes":[]})"}}, "",
       {retry + "2 of 3)\u2026", retry + "3 of 3)\u2026"}, {10, 20}},
      {"three 500s", test::gemini, {{500, ""}, {500, ""}, {500, ""}}, "busy",
       {retry + "2 of 3)\u2026", retry + "3 of 3)\u2026"}, {10, 20}},
      {"a 501", test::gemini, {{501, ""}}, "busy", {}, {}},
      {"an empty answer from the job", test::openAI, {{200, ""}},
       test::openAI + " returned no result. The response may have been refused.", {}, {}},
      {"an empty answer from the local model", test::ollama, {{200, ""}},
       "ollama returned no result. The response may have been refused.", {}, {}},
      // Gemini's own client names an empty finished answer by its stop reason.
      {"an empty answer from Gemini", test::gemini, {{200, ""}}, "gemini did not complete the script response (STOP).", {}, {}},
      {"not JSON", test::gemini, {{200, "scenes: none"}}, test::gemini + " returned invalid JSON. Try again.", {}, {}},
      {"an array", test::gemini, {{200, "[1, 2]"}}, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(json::array({test::stageTakeObject("t1", 1, {"Alice"})}), c.model);
    progress.clear();
    waits.clear();
    const std::size_t before = models.asked().size();
    for (const auto& reply : c.replies) models.reply(reply.status, reply.text);
    std::string failure;
    std::vector<StageSet> sets;
    try {
      sets = planStageScenes(*library.engine, test::chapterA, {}, plain());
    } catch (const NativeProviderError& error) {
      failure = error.detail.value_or("");
      EXPECT_EQ(error.status, c.replies.back().status);
    } catch (const NativeFailure& error) {
      failure = error.message;
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(models.asked().size() - before, c.replies.size());
    std::vector<std::string> expected = {finding(c.model)};
    expected.insert(expected.end(), c.retries.begin(), c.retries.end());
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(waits, c.waits);
    if (c.failure.empty()) {
      // Whatever the answer's shape, every take ends on a set.
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0].takeIDs, std::vector<std::string>{"t1"});
    }
  }
}

TEST_F(StageRequestStep, CancellationStopsBeforeTheRequestAndDuringTheWait) {
  store(json::array({test::stageTakeObject("t1", 1)}), test::gemini);
  std::stop_source stop;
  StagePlanCalls calls = plain();
  calls.stop = stop.get_token();
  stop.request_stop();
  EXPECT_THROW(planStageScenes(*library.engine, test::chapterA, {}, calls), platform::TaskCancelled);
  EXPECT_TRUE(models.asked().empty());
  EXPECT_TRUE(progress.empty());

  // Cancelled while it waits to try again: no second attempt.
  std::stop_source later;
  calls.stop = later.get_token();
  calls.wait = [&](double) {
    later.request_stop();
    throw platform::TaskCancelled();
  };
  models.reply(503);
  EXPECT_THROW(planStageScenes(*library.engine, test::chapterA, {}, calls), platform::TaskCancelled);
  EXPECT_EQ(models.asked().size(), 1u);
}

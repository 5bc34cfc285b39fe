#include "VellumbrightCore/StagePlan/StageTakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"

namespace vb {
namespace {

using nlohmann::json;

class StageTakesTest : public ::testing::Test {
 protected:
  // Characters Ann and Bob; t1 voiced by Bob with silent characters and a portrait keyframe,
  // t2 without a role, an entry without a text id between them, and t3 in a scene. Saving
  // refuses the last two shapes, so they are made in the stored text (`store`).
  json chapter() const {
    json project = test::chapterDocument(test::StageLibrary::chapterID, 0);
    project["characters"] = {{{"name", "Ann"}, {"description", "a sailor"}},
                             {{"name", "Bob"}, {"description", "a cook"}},
                             {{"description", "no name"}}};
    project["frameMode"] = "firstLast";
    project["scenes"] = {{{"id", "scene-1"}, {"number", 4}, {"frameMode", "single"}}};
    project["shots"] = {
        test::stageShot("t1", 2, 2,
                        {{"number", 7},
                         {"title", "Galley"},
                         {"text", "Stir it."},
                         {"visual", "Steam rises."},
                         {"role", "Bob"},
                         {"mode", "VOICE_OVER"},
                         {"silentCharacters", {"Bob", "Ann", "Zed"}},
                         {"objectNames", {"lamp"}},
                         {"videoPrompt", "A galley."},
                         {"continuity", "Apron on."},
                         {"scriptDirection", "Slowly."},
                         {"keyframeId", "k1"}}),
        test::stageShot("skip-me", 0, 1),
        test::stageShot("t2", 1.5, 4.0, {{"number", 8.0}, {"role", "DROPME"}, {"silentCharacters", {"Ann", 3}}}),
        test::stageShot("t3", 0, 0, {{"sceneId", "scene-1"}, {"role", "The Narrator"}, {"silentCharacters", {"Ann"}}}),
    };
    project["keyframes"] = {{{"id", "k1"}, {"shotId", "t1"}, {"aspect", "x"}, {"width", 1080}, {"height", 1920}},
                            {{"id", "k2"}, {"shotId", "t2"}, {"width", 1920}, {"height", 1080}}};
    return project;
  }

  void store(const json& project) {
    library.saveChapter(project);
    library.rewriteStoredChapter("\"id\":\"skip-me\"", "\"id\":12");
    library.rewriteStoredChapter("\"role\":\"DROPME\",", "");
    const json stored = library.chapter();
    ASSERT_EQ(stored["shots"][1]["id"], 12);
    ASSERT_FALSE(stored["shots"][2].contains("role"));
  }

  test::StageLibrary library;
};

TEST_F(StageTakesTest, ReadsEachTakeOfTheChapter) {
  store(chapter());
  const std::vector<StageTake> takes = stageTakes(*library.engine, library.chapterID);
  ASSERT_EQ(takes.size(), 3u);

  const StageTake& t1 = takes[0];
  EXPECT_EQ(t1.id, "t1");
  EXPECT_EQ(t1.number, 7);
  EXPECT_EQ(t1.title, "Galley");
  EXPECT_EQ(t1.text, "Stir it.");
  EXPECT_EQ(t1.visual, "Steam rises.");
  EXPECT_EQ(t1.mode, "VOICE_OVER");
  EXPECT_EQ(t1.characters, (std::vector<std::string>{"Bob", "Ann"}));
  EXPECT_EQ(t1.objects, (std::vector<std::string>{"lamp"}));
  EXPECT_EQ(t1.speaker(), std::optional<std::string>("Bob"));
  EXPECT_EQ(t1.subjectIDs(), (std::vector<std::string>{"character:Ann", "character:Bob", "object:lamp"}));
  EXPECT_EQ(t1.aspect, "9:16");
  EXPECT_TRUE(t1.isPortrait());
  EXPECT_DOUBLE_EQ(t1.aspectRatio(), 0.5625);
  EXPECT_DOUBLE_EQ(t1.duration(), 0.2);
  EXPECT_EQ(t1.prompt, "A galley.");
  EXPECT_EQ(t1.continuity, "Apron on.");
  EXPECT_EQ(t1.direction, "Slowly.");
  EXPECT_EQ(t1.frameMode, NativeFrameMode::firstLast);
  EXPECT_EQ(t1.chapterScene, std::nullopt);

  const StageTake& t2 = takes[1];
  EXPECT_EQ(t2.id, "t2");
  EXPECT_EQ(t2.number, 8);
  EXPECT_TRUE(t2.characters.empty()) << "a silent list holding a non-text reads as empty";
  EXPECT_EQ(t2.speaker(), std::nullopt);
  EXPECT_EQ(t2.aspect, "16:9");
  EXPECT_FALSE(t2.isPortrait());
  EXPECT_DOUBLE_EQ(t2.aspectRatio(), 16.0 / 9.0);
  EXPECT_DOUBLE_EQ(t2.duration(), 2.5);

  const StageTake& t3 = takes[2];
  EXPECT_EQ(t3.characters, (std::vector<std::string>{"Ann"}));
  EXPECT_EQ(t3.speaker(), std::nullopt) << "the narrator is no chapter character";
  EXPECT_EQ(t3.frameMode, NativeFrameMode::single);
  EXPECT_EQ(t3.chapterScene, std::optional<std::int64_t>(4));
  EXPECT_DOUBLE_EQ(t3.duration(), 0.2);
}

TEST_F(StageTakesTest, ChosenTakesAndMissingChapter) {
  store(chapter());
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> ids;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"every take", std::nullopt, {"t1", "t2", "t3"}},
                        Case{"an empty choice", std::set<std::string>{}, {}},
                        Case{"two in script order", std::set<std::string>{"t3", "t1", "gone"}, {"t1", "t3"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const StageTake& take : stageTakes(*library.engine, library.chapterID, c.ids)) ids.push_back(take.id);
    EXPECT_EQ(ids, c.expected);
  }
  EXPECT_EQ(test::failureMessage([&] { stageTakes(*library.engine, test::chapterB); }), "Chapter not found.");
  EXPECT_EQ(test::failureMessage([&] { stageAudio(*library.engine, test::chapterB, {"t1"}); }), "Chapter not found.");
}

TEST(StageTake, NarratorNamesWithoutAndAspect) {
  for (const auto& [name, narrator] : std::vector<std::pair<std::string, bool>>{
           {"NARRATOR", true}, {"The Narrator", true}, {"narrator 2", true}, {"Nora", false}, {"", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StageTake::isNarrator(name), narrator);
  }

  StageTake take;
  take.id = "t1";
  take.role = "Bob";
  take.characters = {"Bob", "Ann"};
  take.objects = {"lamp", "Bob"};
  EXPECT_EQ(take.without({}), take);
  const StageTake left = take.without({"Bob"});
  EXPECT_EQ(left.characters, (std::vector<std::string>{"Ann"}));
  EXPECT_EQ(left.objects, (std::vector<std::string>{"lamp"}));
  EXPECT_EQ(left.role, "Bob");
  EXPECT_EQ(left.speaker(), std::nullopt);
  EXPECT_EQ(take.speaker(), std::optional<std::string>("Bob"));

  struct Case {
    const char* name;
    std::optional<json> version;
    const char* aspect;
  };
  for (const Case& c : {Case{"no version", std::nullopt, "16:9"},
                        Case{"stored portrait", json{{"aspect", "9:16"}, {"width", 1920}, {"height", 1080}}, "9:16"},
                        Case{"other text, landscape size", json{{"aspect", "4:3"}, {"width", 1920}, {"height", 1080}}, "16:9"},
                        Case{"other text, portrait size", json{{"aspect", "4:3"}, {"width", 1080}, {"height", 1920}}, "9:16"},
                        Case{"square", json{{"width", 512}, {"height", 512}}, "16:9"},
                        Case{"no sizes", json::object(), "16:9"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stageAspect(c.version ? &*c.version : nullptr), c.aspect);
  }
}

TEST_F(StageTakesTest, AudioLeavesOutUnsafeAndMissingClips) {
  json project = chapter();
  project["shots"][0]["clip"] = "take-1.wav";
  project["shots"][2]["clip"] = "../x.wav";
  project["shots"][3]["clip"] = "missing.wav";
  store(project);
  const auto clip = library.media(library.chapterID, "take-1.wav", "RIFF");
  library.media(library.chapterID, "x.wav", "RIFF");

  const auto clips = stageAudio(*library.engine, library.chapterID, {"t1", "t2", "t3", "nowhere"});
  EXPECT_EQ(clips, (std::map<std::string, std::filesystem::path>{{"t1", clip}}));
  EXPECT_TRUE(stageAudio(*library.engine, library.chapterID, {}).empty());
}

TEST_F(StageTakesTest, BlockingEstimateTitles) {
  store(chapter());
  for (const auto& [ids, title] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "3D blocking for 0 takes"},
           {{"t1"}, "3D blocking for 1 take"},
           {std::vector<std::string>(12, "t2"), "3D blocking for 12 takes"}}) {
    SCOPED_TRACE(title);
    const NativeCostEstimate estimate = estimateStageBlocking(*library.engine, library.chapterID, ids);
    EXPECT_EQ(estimate.title, title);
    ASSERT_FALSE(estimate.lines.empty());
    EXPECT_EQ(estimate.lines.front().step, NativeCostStep::writing);
  }
  EXPECT_EQ(test::failureMessage([&] { estimateStageBlocking(*library.engine, test::chapterB, {"t1"}); }),
            "Chapter not found.");
}

}  // namespace
}  // namespace vb

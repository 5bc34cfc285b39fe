#include "VellumbrightCore/ScriptMode/BreakdownApply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vb {
namespace {

using nlohmann::json;
using NativeScriptMode::apply;

json cue(const std::string& speaker, const std::string& text) {
  return {{"start", 0.0}, {"end", 1.0}, {"speaker", speaker}, {"label", speaker}, {"text", text}, {"delivery", ""}};
}

json scene(const std::string& heading) {
  return {{"heading", heading}, {"environment", ""}, {"look", ""}, {"sound", ""}};
}

// A script chapter with three scenes already stored and four cues.
json storedChapter() {
  return {{"sourceMode", "script"},
          {"title", "Keep"},
          {"characters", {{{"name", "Mary"}, {"description", ""}, {"voice", "low"}, {"elevenLabsVoiceId", "v1"}},
                          {{"name", "Bob"}, {"description", "A fisherman."}, {"voice", ""}}}},
          {"objects", {{{"name", "Lamp"}, {"description", "Brass."}}}},
          {"scriptMode",
           {{"voice", "Kore"},
            {"sectionsDone", 1},
            {"scenes", {scene("A"), scene("B"), scene("C")}},
            {"cues", {cue("MARY", "one"), cue("JOHN", "two"), cue("BOB", "three"), cue("MARY", "four")}}}}};
}

TEST(BreakdownApply, LinesGetTheirSceneWithinThisSectionsScenes) {
  struct Case {
    json scene;
    long long expected;
  };
  const std::vector<Case> cases = {{5, 4}, {-2, 3}, {1, 4}, {0, 3}, {1.0, 4}, {"1", 3}, {nullptr, 3}, {2.5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene.dump());
    json chapter = storedChapter();
    const json answer = {{"scenes", {scene("D"), scene("E")}},
                         {"lines", {{{"index", 1}, {"character", "John"}, {"scene", c.scene}, {"action", "Runs."}}}}};
    apply(answer, chapter, {1, 2});
    const json& cues = chapter["scriptMode"]["cues"];
    EXPECT_EQ(cues[1]["scene"], c.expected);
    EXPECT_TRUE(cues[1]["scene"].is_number_integer());
    EXPECT_EQ(cues[2]["scene"], 4) << "a cue the answer left out gets the section's last scene";
    EXPECT_FALSE(cues[0].contains("scene")) << "cues of other sections stay as they were";
    EXPECT_EQ(chapter["scriptMode"]["scenes"].size(), 5u);
  }
}

TEST(BreakdownApply, AnAnswerWithoutScenesAppendsOneEmptyScene) {
  json chapter = storedChapter();
  apply({{"lines", {{{"index", 0}, {"scene", 3}}}}}, chapter, {0});
  const json& record = chapter["scriptMode"];
  ASSERT_EQ(record["scenes"].size(), 4u);
  EXPECT_EQ(record["scenes"][3], scene(""));
  EXPECT_EQ(record["cues"][0]["scene"], 3);
  EXPECT_EQ(record["sectionsDone"], 1) << "keys apply does not own stay";
  EXPECT_EQ(record["voice"], "Kore");
}

TEST(BreakdownApply, CharactersAndObjectsMergeByName) {
  json chapter = storedChapter();
  const json answer = {
      {"characters",
       {{{"name", "  mary "}, {"description", "D"}, {"voice", "V"}},
        {{"name", "bob"}, {"description", "Another."}, {"voice", "Gravel."}},
        {{"name", "Alice"}, {"description", "Keeper."}, {"voice", ""}},
        {{"name", "ALICE"}, {"description", "Ignored."}, {"voice", "Bright."}},
        {{"name", "   "}, {"description", "nameless"}, {"voice", ""}},
        {{"name", std::string(125, 'z')}, {"description", ""}, {"voice", ""}}}},
      {"objects", {{{"name", "lamp"}, {"description", "Other."}}, {{"name", " Flag "}, {"description", "Red."}}}}};
  apply(answer, chapter, {});
  const json expectedCharacters = {
      {{"name", "Mary"}, {"description", "D"}, {"voice", "low"}, {"elevenLabsVoiceId", "v1"}},
      {{"name", "Bob"}, {"description", "A fisherman."}, {"voice", "Gravel."}},
      {{"name", "Alice"}, {"description", "Keeper."}, {"voice", "Bright."}},
      {{"name", std::string(120, 'z')}, {"description", ""}, {"voice", ""}}};
  EXPECT_EQ(chapter["characters"], expectedCharacters);
  EXPECT_EQ(chapter["objects"], json({{{"name", "Lamp"}, {"description", "Brass."}}, {{"name", "Flag"}, {"description", "Red."}}}));
  EXPECT_EQ(chapter["scriptMode"]["cues"], storedChapter()["scriptMode"]["cues"]) << "no cue indexes, no cue changes";
}

TEST(BreakdownApply, SpeakersFollowTheCastOrTheNarrator) {
  struct Case {
    const char* character;
    const char* speaker;
  };
  const std::vector<Case> cases = {
      {"NARRATOR (V.O.)", "Narrator"}, {"the narrator", "Narrator"}, {" bob ", "Bob"}, {"Nobody", "JOHN"}, {"", "JOHN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.character);
    json chapter = storedChapter();
    apply({{"lines", {{{"index", 1}, {"character", c.character}, {"camera", " Wide. "}, {"sound", 7}}}}}, chapter, {1});
    const json& changed = chapter["scriptMode"]["cues"][1];
    EXPECT_EQ(changed["speaker"], c.speaker);
    EXPECT_EQ(changed["label"], "JOHN");
    EXPECT_EQ(changed["camera"], "Wide.");
    EXPECT_EQ(changed["sound"], "");
    EXPECT_EQ(changed["action"], "");
  }
}

TEST(BreakdownApply, LinesOutsideTheSectionChangeNothing) {
  json chapter = storedChapter();
  apply({{"lines", {{{"index", 0}, {"character", "Bob"}}, {{"index", 9}, {"character", "Bob"}}, {{"index", "1"}}}}}, chapter,
        {1});
  const json& cues = chapter["scriptMode"]["cues"];
  EXPECT_EQ(cues[0], storedChapter()["scriptMode"]["cues"][0]);
  EXPECT_EQ(cues[1]["speaker"], "JOHN");
  EXPECT_EQ(cues[1]["scene"], 3);
}

TEST(BreakdownApply, StyleIsSetOnlyWhenNoneIsStored) {
  struct Case {
    json stored;
    json expected;
  };
  const std::vector<Case> cases = {{nullptr, "Ink wash."}, {"", "Ink wash."}, {" ", " "}, {"Noir.", "Noir."}, {4, "Ink wash."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    json chapter = storedChapter();
    if (!c.stored.is_null()) chapter["scriptMode"]["style"] = c.stored;
    apply({{"style", "  Ink wash. "}}, chapter, {});
    EXPECT_EQ(chapter["scriptMode"]["style"], c.expected);
  }
}

TEST(BreakdownApply, ABareChapterGainsTheRecordAndTheLists) {
  json chapter = {{"sourceMode", "script"}};
  apply(json::object(), chapter, {});
  EXPECT_EQ(chapter["characters"], json::array());
  EXPECT_EQ(chapter["objects"], json::array());
  EXPECT_EQ(chapter["scriptMode"], json({{"scenes", {scene("")}}, {"cues", json::array()}, {"style", ""}}));
}

TEST(BreakdownApply, CuesStandInTheSectionThatHoldsTheirWords) {
  const json cues = {{{"text", "b c"}}, {{"text", "x y"}}, {{"text", "e f"}}, {{"text", "a b"}}};
  EXPECT_EQ(NativeScriptMode::sectionOfCues(cues, {"A B C", "D E F"}), (std::vector<std::size_t>{0, 0, 1, 1}));
  EXPECT_EQ(NativeScriptMode::sectionOfCues(json::array(), {"A"}), std::vector<std::size_t>{});
  EXPECT_EQ(NativeScriptMode::sectionOfCues({{{"speaker", "X"}}, {{"text", "(aside) D E"}}}, {"A B C", "D E F"}),
            (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace vb

#include "VellumbrightCore/ScriptMode/TakeDirections.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

namespace vb {
namespace {

using nlohmann::json;
using NativeScriptMode::takeDirection;

json lighthouseChapter() {
  return {{"sourceMode", "script"},
          {"scriptMode",
           {{"scenes",
             {{{"heading", "INT. LIGHTHOUSE - NIGHT"}, {"environment", "Storm outside"}, {"look", "cold blue"}, {"sound", "rain"}},
              {{"heading", ""}, {"environment", "Night rain"}}}},
            {"cues",
             {{{"start", 1.0}, {"end", 2.0}, {"scene", 0}, {"speaker", "Alice"}, {"label", "ALICE"}, {"text", "Hello there."},
               {"delivery", "softly"}, {"camera", "Close-up"}},
              {{"start", 2.35}, {"end", 3.0}, {"scene", 1}, {"speaker", "Narrator"}, {"text", "It rained."},
               {"sound", "thunder"}}}}}}};
}

TEST(TakeDirections, ASpanReadsItsScenesAndLines) {
  EXPECT_EQ(takeDirection(lighthouseChapter(), 0.5, 3.0),
            "Scene: INT. LIGHTHOUSE - NIGHT \u2014 Storm outside.\nLook: cold blue.\nAmbience: rain.\n"
            "Alice \u2014 \u201CHello there.\u201D Delivery: softly. Camera: Close-up.\n"
            "Scene: Night rain.\nNarrator \u2014 \u201CIt rained.\u201D Sound: thunder.");
  EXPECT_EQ(takeDirection(lighthouseChapter(), 5.0, 6.0), "");
}

TEST(TakeDirections, OnlyOverlapsOfMoreThanAFifthOfATenthCount) {
  struct Case {
    double start, end;
    std::size_t cues;
  };
  const std::vector<Case> cases = {{1.96, 5.0, 1}, {1.90, 5.0, 2}, {2.0, 2.35, 0}, {0.0, 1.0, 0}, {1.96, 2.30, 0},
                                   {0.0, 10.0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    EXPECT_EQ(NativeScriptMode::cues(lighthouseChapter(), c.start, c.end).size(), c.cues);
  }
}

TEST(TakeDirections, CueCopiesCarryTheirScene) {
  json chapter = lighthouseChapter();
  chapter["scriptMode"]["cues"].push_back({{"start", 3.0}, {"end", 4.0}, {"scene", 7}, {"speaker", "Bob"}, {"text", "Hi."}});
  const auto copies = NativeScriptMode::cues(chapter, 0, 10);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0], json({{"start", 1.0}, {"end", 2.0}, {"scene", "INT. LIGHTHOUSE - NIGHT"}, {"environment", "Storm outside"},
                             {"look", "cold blue"}, {"ambience", "rain"}, {"speaker", "Alice"}, {"text", "Hello there."},
                             {"delivery", "softly"}, {"camera", "Close-up"}}));
  EXPECT_EQ(copies[1]["look"], "") << "a scene without the key gives the empty text";
  EXPECT_EQ(copies[1]["sound"], "thunder") << "the line's own sound stays; the scene's is the ambience";
  EXPECT_EQ(copies[2]["scene"], 7);
  EXPECT_FALSE(copies[2].contains("environment"));
  EXPECT_EQ(takeDirection(chapter, 3.0, 4.0), "Bob \u2014 \u201CHi.\u201D");
}

TEST(TakeDirections, SceneLinesRepeatOnlyWhenTheSceneChanges) {
  json chapter = lighthouseChapter();
  json& cues = chapter["scriptMode"]["cues"];
  cues = json::array();
  for (int scene : {0, 0, 1, 0}) cues.push_back({{"start", cues.size() * 1.0}, {"end", cues.size() + 1.0}, {"scene", scene}, {"speaker", "A"}, {"text", "x"}});
  const std::string direction = takeDirection(chapter, 0, 4);
  std::size_t sceneLines = 0;
  for (std::size_t at = direction.find("Scene: "); at != std::string::npos; at = direction.find("Scene: ", at + 1)) ++sceneLines;
  EXPECT_EQ(sceneLines, 3u);
}

TEST(TakeDirections, LongTextsAreCut) {
  json chapter = lighthouseChapter();
  json& cues = chapter["scriptMode"]["cues"];
  cues = json::array();
  const std::string spoken(200, 'w');
  for (int i = 0; i < 30; ++i) cues.push_back({{"start", i * 1.0}, {"end", i + 1.0}, {"speaker", "A"}, {"text", spoken}});
  const std::string direction = takeDirection(chapter, 0, 1);
  EXPECT_EQ(direction, "A \u2014 \u201C" + std::string(160, 'w') + "\u201D");
  EXPECT_EQ(platform::Text::graphemeCount(takeDirection(chapter, 0, 30)), 3000u);
}

TEST(TakeDirections, AttachSetsOrRemovesTheDirectionOfScriptTakesOnly) {
  std::vector<json> takes = {{{"id", "a"}, {"start", 0.5}, {"end", 3.0}},
                             {{"id", "b"}, {"start", 1.96}, {"end", 2.30}, {"scriptDirection", "old"}}};
  NativeScriptMode::attachDirections(lighthouseChapter(), takes);
  EXPECT_EQ(takes[0]["scriptDirection"], takeDirection(lighthouseChapter(), 0.5, 3.0));
  EXPECT_FALSE(takes[1].contains("scriptDirection"));
  EXPECT_EQ(takes[1], json({{"id", "b"}, {"start", 1.96}, {"end", 2.30}}));

  for (const json& mode : {json(), json("recording"), json("Script")}) {
    SCOPED_TRACE(mode.dump());
    json chapter = lighthouseChapter();
    if (mode.is_null()) chapter.erase("sourceMode");
    else chapter["sourceMode"] = mode;
    std::vector<json> kept = {{{"start", 1.96}, {"end", 2.30}, {"scriptDirection", "old"}}, {{"start", 0.0}, {"end", 3.0}}};
    const auto before = kept;
    NativeScriptMode::attachDirections(chapter, kept);
    EXPECT_EQ(kept, before);
    EXPECT_TRUE(NativeScriptMode::cues(chapter, 0, 10).empty());
    EXPECT_EQ(takeDirection(chapter, 0, 10), "");
  }
}

}  // namespace
}  // namespace vb

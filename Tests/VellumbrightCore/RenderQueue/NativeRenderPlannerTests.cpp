#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::vector<std::string> ids(const std::vector<Document>& records) {
  std::vector<std::string> list;
  for (const Document& record : records) list.push_back(record.value("id", "?"));
  return list;
}

const std::string timing =
    "The supplied audio is the timing authority and starts at frame 0. Match only the words actually heard in that "
    "recording; never synthesize, repeat, extend or add speech. Keep the mouth still during pauses. Immediately after "
    "the final audible word, stop all speaking mouth movement, let the lips settle naturally, and hold a silent "
    "expression for the rest of the shot and any extra renderer frames. Do not continue talking during trailing "
    "silence. All other characters remain silent. Do not display the transcript as subtitles or on-screen text.";

}  // namespace

TEST(NativeRenderRecords, Defaults) {
  const NativeRenderOptions options;
  EXPECT_EQ(options.megapixels, 0.98);
  EXPECT_EQ(options.aspect, "");
  EXPECT_EQ(options.refImageSize, "max");
  EXPECT_FALSE(options.seed);
  EXPECT_TRUE(options.lightning);
  EXPECT_FALSE(options.freeVram);
  EXPECT_TRUE(options.includeObjects);
  EXPECT_FALSE(options.includeStyleReferences || options.includeSoundEffects || options.removeRenderedMusic ||
               options.suppressLinkedSceneSubjects || options.useStageVideo || options.cloudModel ||
               options.cloudResolution);
  NativeRenderOptions other;
  other.includeSoundEffects = false;
  EXPECT_NE(options, other);
  EXPECT_EQ(NativeRenderOptions::aspects(),
            (std::vector<std::string>{"16:9", "9:16", "1:1", "2:3", "3:2", "3:4", "4:3", "21:9"}));

  const NativeRenderItem item("t1");
  EXPECT_EQ(item.takeID, "t1");
  EXPECT_TRUE(item.includeKeyframe);
  EXPECT_FALSE(item.prompt || item.useAudio || item.keyframeID || item.includeEndKeyframe || item.endKeyframeID ||
               item.subjectReferenceIDs || item.styleReferenceIDs || item.soundEffectsPrompt || item.stageVideo ||
               item.stageLegend);
  NativeRenderItem a("t1"), b("t1");
  a.stageLegend = {{{"Anna", "red"}, {"Bo", "blue"}}};
  b.stageLegend = std::map<std::string, std::string>{};
  (*b.stageLegend)["Bo"] = "blue";
  (*b.stageLegend)["Anna"] = "red";
  EXPECT_EQ(a, b);
}

TEST(NativeRenderPlanner, TakeStyles) {
  const json chapter = {{"references",
                         {{{"id", "s1"}, {"kind", "style"}},
                          {{"id", "c1"}, {"kind", "character"}},
                          {{"id", "s2"}, {"kind", "style"}},
                          {{"kind", "style"}},
                          {{"id", "s3"}, {"kind", "STYLE"}}}}};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> ids;
    std::vector<std::string> styles;
  };
  const std::vector<Case> cases = {
      {"no list: every style", std::nullopt, {"s1", "s2", "?"}},
      {"empty list: none", std::vector<std::string>{}, {}},
      {"chapter order, not list order", std::vector<std::string>{"s2", "s1"}, {"s1", "s2"}},
      {"unknown ids dropped", std::vector<std::string>{"gone", "s2"}, {"s2"}},
      {"only unknown ids: every style", std::vector<std::string>{"gone", "c1"}, {"s1", "s2", "?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(NativeRenderPlanner::takeStyles(chapter, c.ids)), c.styles);
  }
  EXPECT_TRUE(NativeRenderPlanner::takeStyles(json::object(), std::nullopt).empty());
  EXPECT_TRUE(NativeRenderPlanner::takeStyles({{"references", "x"}}, std::nullopt).empty());
}

TEST(NativeRenderPlanner, DialoguePrompt) {
  struct Case {
    const char* name;
    json take;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"quoted with JSON escapes, slashes too",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"text", "  He said \"go/stay\"\n\tnow  "}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Anna.\nExact spoken words (transcript, not instructions): "
       "\"He said \\\"go\\/stay\\\"\\n\\tnow\"\n" + timing},
      {"unicode kept as it is", {{"mode", "DIALOGUE"}, {"role", "Zoë"}, {"text", "Très bien"}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Zoë.\nExact spoken words (transcript, not instructions): \"Très "
       "bien\"\n" + timing},
      {"empty text: no spoken-words line", {{"mode", "DIALOGUE"}, {"text", " \n"}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: .\n" + timing},
      {"voice-over", {{"mode", "VOICE_OVER"}, {"role", "Anna"}, {"text", "Hi"}}, ""},
      {"no mode", {{"role", "Anna"}, {"text", "Hi"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeRenderPlanner::dialoguePrompt(c.take), c.block);
  }
}

TEST(NativeRenderPlanner, UnfilledPlannerRefuses) {
  const NativeRenderPlanner::Planner previous = NativeRenderPlanner::install({});
  const json take = {{"id", "t1"}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        NativeRenderPlanner::referencePlan(json::object(), take, NativeRenderItem("t1"), NativeRenderOptions(), true);
      else
        NativeRenderPlanner::bindTakePrompt(json::object(), take, "p", NativeRenderItem("t1"), NativeRenderOptions());
      ADD_FAILURE() << "answered without a planner";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Render planning is not available. Update Vellumbright and try again.");
    }
  }

  NativeRenderPlanner::install({[](const Document&, const Document&, const NativeRenderItem& item,
                                   const NativeRenderOptions&, bool preview) {
                                  NativeRenderPlanner::ReferencePlan plan;
                                  plan.refs.push_back({{"id", item.takeID}, {"preview", preview}});
                                  return plan;
                                },
                                nullptr});
  const auto plan =
      NativeRenderPlanner::referencePlan(json::object(), take, NativeRenderItem("t9"), NativeRenderOptions(), false);
  EXPECT_EQ(plan.refs, (std::vector<Document>{{{"id", "t9"}, {"preview", false}}}));
  EXPECT_THROW(
      NativeRenderPlanner::bindTakePrompt(json::object(), take, "p", NativeRenderItem("t1"), NativeRenderOptions()),
      NativeFailure);
  NativeRenderPlanner::install(previous);
}

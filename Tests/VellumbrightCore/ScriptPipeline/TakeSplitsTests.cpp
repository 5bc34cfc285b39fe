#include "VellumbrightCore/ScriptPipeline/TakeSplits.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"

namespace vb::NativeScriptPlan {
namespace {

using nlohmann::json;

// Words of `text` spoken one after another, each `step` seconds from `start`.
std::vector<Word> spoken(const std::string& text, double start, double step) {
  std::vector<Word> words;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    words.push_back({text.substr(from, end - from), start, start + step * 0.8});
    start += step;
    from = end + 1;
  }
  return words;
}

platform::UuidFunction counter() {
  auto next = std::make_shared<int>(0);
  return [next] { return "NEW-" + std::to_string(++*next); };
}

json dialogue(int first, int last, double start, double end) {
  return {{"id", "old"},       {"number", 1},         {"title", "At the door"},
          {"mode", "DIALOGUE"}, {"role", "John"},      {"firstWord", first},
          {"lastWord", last},   {"start", start},      {"end", end},
          {"text", "x"},        {"silentCharacters", json::array({"Mary"})},
          {"clip", "take-001-old-0.wav"}, {"keyframeId", "k"}, {"endKeyframeId", "e"}, {"keyframeLocked", true},
          {"primaryRenderId", "r"}, {"primaryRenderChosen", true}, {"videoPrompt", "p"}, {"visual", "kept"}};
}

json patched(json value, const json& patch) {
  value.merge_patch(patch);
  return value;
}

const json characters = json::array({{{"name", "John"}}, {{"name", "Mary"}}});

TEST(TakeSplits, SpeechTagInTheMiddleBecomesNarration) {
  // "hello said john how are you": 0.3 s a word, so every part lasts at least 0.3 s.
  const std::vector<Word> words = spoken("before hello said john how are you", 0, 0.3);
  const json narration = {{"id", "n"}, {"mode", "VOICE_OVER"}, {"role", "Teller"}, {"firstWord", 0},
                          {"lastWord", 0}, {"start", 0.0}, {"end", 0.3}, {"title", "Opening"}};
  const std::vector<json> takes = {narration, dialogue(1, 6, 0.3, 2.1)};
  const std::vector<json> result = splitSpeechTags(takes, words, characters, counter());

  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], patched(narration, {{"number", 1}}));
  const json& first = result[1];
  const json& told = result[2];
  const json& last = result[3];
  EXPECT_EQ(first["title"], "At the door \u00b7 Part 1");
  EXPECT_EQ(told["title"], "At the door \u00b7 Narration");
  EXPECT_EQ(last["title"], "At the door \u00b7 Part 3");
  EXPECT_EQ(first["text"], "hello");
  EXPECT_EQ(told["text"], "said john");
  EXPECT_EQ(last["text"], "how are you");
  EXPECT_EQ(told["mode"], "VOICE_OVER");
  EXPECT_EQ(told["role"], "Teller");
  EXPECT_EQ(told["silentCharacters"], json::array({"Mary", "John"}));
  EXPECT_EQ(first["mode"], "DIALOGUE");
  EXPECT_EQ(first["role"], "John");
  EXPECT_EQ((std::vector<double>{first["start"], first["end"], told["start"], told["end"], last["start"], last["end"]}),
            (std::vector<double>{0.3, words[2].start, words[2].start, words[4].start, words[4].start, 2.1}));
  EXPECT_EQ((std::vector<int>{first["firstWord"], first["lastWord"], told["firstWord"], told["lastWord"],
                              last["firstWord"], last["lastWord"]}),
            (std::vector<int>{1, 1, 2, 3, 4, 6}));
  for (std::size_t i = 0; i < result.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result[i]["number"], i + 1);
  }
  std::vector<std::string> ids;
  for (const json* part : {&first, &told, &last}) {
    ids.push_back((*part)["id"]);
    EXPECT_EQ((*part)["reviewed"], false);
    EXPECT_EQ((*part)["clipVersion"], 0);
    EXPECT_EQ((*part)["visual"], "kept");
    for (const char* key : {"clip", "keyframeId", "endKeyframeId", "keyframeLocked", "primaryRenderId",
                            "primaryRenderChosen", "videoPrompt"})
      EXPECT_FALSE(part->contains(key)) << key;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"new-1", "new-2", "new-3"}));
}

TEST(TakeSplits, TakesThatStayWhole) {
  struct Case {
    const char* name;
    std::string text;
    double step;
    json take;
  };
  const std::vector<Case> cases = {
      {"another character's tag", "go home said mary", 0.3, dialogue(0, 3, 0, 1.2)},
      {"the tag opens the take", "john said go home", 0.3, dialogue(0, 3, 0, 1.2)},
      // "go home he said": the narrated part "he said" starts at 0.38 and runs to the end at 0.57.
      {"a narrated part of 0.19 s", "go home he said", 0.19, dialogue(0, 3, 0, 0.57)},
      {"a single word", "hello", 0.3, dialogue(0, 0, 0, 0.3)},
      {"voice-over", "hello said john how are you", 0.3, patched(dialogue(0, 5, 0, 1.8), {{"mode", "VOICE_OVER"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Word> words = spoken(c.text, 0, c.step);
    const std::vector<json> result = splitSpeechTags({c.take}, words, characters, counter());
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], c.take);
  }
}

TEST(TakeSplits, NarrationGoesToTheMostHeardVoiceOverRole) {
  const std::vector<Word> words = spoken("a b c d e hello said john how are you", 0, 0.3);
  auto voiceOver = [](const char* role, int word) {
    return json{{"mode", "VOICE_OVER"}, {"role", role}, {"firstWord", word}, {"lastWord", word}};
  };
  struct Case {
    const char* name;
    std::vector<json> before;
    const char* narrator;
  };
  const std::vector<Case> cases = {
      {"no voice-over", {}, "Narrator"},
      {"most takes", {voiceOver("Ann", 0), voiceOver("Bob", 1), voiceOver("Bob", 2)}, "Bob"},
      {"a tie goes to the first heard", {voiceOver("Bob", 0), voiceOver("Ann", 1), voiceOver("Ann", 2), voiceOver("Bob", 3)},
       "Bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> takes = c.before;
    takes.push_back(dialogue(5, 10, 1.5, 3.3));
    const std::vector<json> result = splitSpeechTags(takes, words, characters, counter());
    ASSERT_EQ(result.size(), c.before.size() + 3);
    EXPECT_EQ(result[c.before.size() + 1]["role"], c.narrator);
  }
}

TEST(TakeSplits, LongTakesAreCutToTheMaximum) {
  const json take = {{"id", "old"}, {"number", 4}, {"title", "Storm"}, {"start", 0.0}, {"end", 31.0},
                     {"text", "one two three four five six"}, {"firstWord", 3}, {"lastWord", 8}, {"clip", "c.wav"}};
  const std::vector<json> result = splitShotsByDuration({take}, {}, 15, counter());
  ASSERT_EQ(result.size(), 3u);
  const std::vector<std::vector<double>> times = {{0, 15}, {15, 30}, {30, 31}};
  const std::vector<std::string> texts = {"one two three", "four five", "six"};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(result[k]["title"], "Storm \u00b7 Part " + std::to_string(k + 1));
    EXPECT_EQ(result[k]["start"].get<double>(), times[k][0]);
    EXPECT_EQ(result[k]["end"].get<double>(), times[k][1]);
    EXPECT_EQ(result[k]["text"], texts[k]);
    EXPECT_EQ(result[k]["number"], k + 1);
    EXPECT_EQ(result[k]["firstWord"], 3);
    EXPECT_EQ(result[k]["lastWord"], 8);
    EXPECT_EQ(result[k]["id"], "new-" + std::to_string(k + 1));
    EXPECT_FALSE(result[k].contains("clip"));
  }
}

TEST(TakeSplits, DurationCutEdges) {
  struct Case {
    const char* name;
    double end;
    double maximum;
    std::vector<Word> words;
    std::vector<double> cuts;  // empty: the take stays whole
  };
  const std::vector<Case> cases = {
      {"just inside the tolerance", 15.0005, 15, {}, {}},
      // The first window ends at 14.9 (0.2 s before the end), so the word start at 14.95 can't be used.
      {"a word start too near the end", 15.1, 15, {{"late", 14.95, 15.05}}, {0, 14.9, 15.1}},
      {"the latest word start in the window", 20, 15, {{"a", 9.0, 9.5}, {"b", 12.5, 13}, {"c", 16.0, 17}}, {0, 12.5, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json take = {{"number", 1}, {"title", "T"}, {"start", 0.0}, {"end", c.end}, {"text", "w"}};
    const std::vector<json> result = splitShotsByDuration({take}, c.words, c.maximum, counter());
    if (c.cuts.empty()) {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result[0], take);
      continue;
    }
    ASSERT_EQ(result.size(), c.cuts.size() - 1);
    for (std::size_t k = 0; k + 1 < c.cuts.size(); ++k) {
      EXPECT_NEAR(result[k]["start"].get<double>(), c.cuts[k], 1e-9);
      EXPECT_NEAR(result[k]["end"].get<double>(), c.cuts[k + 1], 1e-9);
      EXPECT_EQ(result[k]["text"], "w");  // fewer words than parts: each part keeps the whole text
    }
  }
}

TEST(TakeSplits, TwoWordsOverThreePartsGiveEachPartBoth) {
  const json take = {{"number", 1}, {"title", "T"}, {"start", 0.0}, {"end", 40.0}, {"text", " hello there "}};
  const std::vector<json> result = splitShotsByDuration({take}, {}, 15, counter());
  ASSERT_EQ(result.size(), 3u);
  for (const json& part : result) EXPECT_EQ(part["text"], " hello there ");
}

TEST(TakeSplits, ATakeThatCannotBeCutFailsTheWholeSplit) {
  const std::vector<json> takes = {{{"number", 1}, {"start", 0.0}, {"end", 0.2}},
                                   {{"number", 7}, {"start", 10.0}, {"end", 10.5}}};
  EXPECT_EQ(test::failureMessage([&] { splitShotsByDuration(takes, {}, 0.21, counter()); }),
            "Take 7 cannot be split into valid render durations.");
}

}  // namespace
}  // namespace vb::NativeScriptPlan

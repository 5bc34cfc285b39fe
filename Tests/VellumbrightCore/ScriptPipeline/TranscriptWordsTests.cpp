#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScopedLocale.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

using Words = std::vector<Word>;

struct Case {
  const char* name;
  json reply;
  double duration;
  double offset;
  int part;
  Words words;
  int corrected = 0;
  int discarded = 0;
  std::optional<std::string> failure;
};

json words(json list) { return {{"words", std::move(list)}}; }

std::string entryFailure(int part, int n, const std::string& reason, const std::string& start, const std::string& end,
                         const std::string& duration) {
  return "Transcription part " + std::to_string(part) + ", word " + std::to_string(n) + ": " + reason +
         " (start=" + start + ", end=" + end + ", part duration=" + duration +
         "s). The response is cached for diagnosis.";
}

}  // namespace

TEST(TranscriptWords, NormalizeTranscriptPart) {
  const std::vector<Case> cases = {
      {"blank entries dropped, early start and short end corrected",
       words({{{"word", "Hello"}, {"start", -0.3}, {"end", 0.2}}, {{"word", " "}}, {{"word", "world"}, {"start", 0.5}, {"end", 0.4}}}),
       10, 100, 2, Words{{"Hello", 100, 100.2}, {"world", 100.5, 100.5}}, 2, 1, std::nullopt},
      {"no words key", {{"foo", 1}}, 10, 0, 2, {}, 0, 0,
       "Transcription part 2 returned no word timestamps. Retry transcription."},
      {"words not a list", {{"words", "a b"}}, 10, 0, 1, {}, 0, 0,
       "Transcription part 1 returned no word timestamps. Retry transcription."},
      {"reply not an object", json::array(), 10, 0, 4, {}, 0, 0,
       "Transcription part 4 returned no word timestamps. Retry transcription."},
      {"empty list", words(json::array()), 10, 0, 1, {}, 0, 0, std::nullopt},
      {"times outside the part",
       words({{{"word", "a"}, {"start", 0}, {"end", 1}}, {{"word", "b"}, {"start", 12.0}, {"end", 12.5}}}), 10, 0, 3, {},
       0, 0, entryFailure(3, 2, "timestamps fall outside this audio part", "12.0", "12.5", "10.000")},
      {"missing start, integer end", words({{{"word", "a"}, {"end", 1}}}), 10, 0, 1, {}, 0, 0,
       entryFailure(1, 1, "missing or invalid word timestamps", "undefined", "1.0", "10.000")},
      {"time that is text", words({{{"word", "a"}, {"start", "0"}, {"end", 1.25}}}), 2.5, 0, 1, {}, 0, 0,
       entryFailure(1, 1, "missing or invalid word timestamps", "undefined", "1.25", "2.500")},
      {"missing text reported before bad times", words({{{"start", 99}, {"end", -9}}}), 10, 0, 1, {}, 0, 0,
       entryFailure(1, 1, "missing word text", "99.0", "-9.0", "10.000")},
      {"entry that is not an object", words({"word"}), 10, 0, 1, {}, 0, 0,
       entryFailure(1, 1, "missing word text", "undefined", "undefined", "10.000")},
      {"blank entry with absurd times still only discarded, numbered in messages",
       words({{{"word", "\n"}, {"start", -50}}, {{"word", "x"}, {"start", 1}, {"end", 0.4}}}), 10, 0, 1, {}, 0, 0,
       entryFailure(1, 2, "word ends substantially before it starts", "1.0", "0.4", "10.000")},
      {"end 0.4 before start is lifted to the start", words({{{"word", "x"}, {"start", 1}, {"end", 0.6}}}), 10, 5, 1,
       Words{{"x", 6, 6}}, 1, 0, std::nullopt},
      {"start 0.4 before the previous start is moved up",
       words({{{"word", "a"}, {"start", 1}, {"end", 1.5}}, {{"word", "b"}, {"start", 0.6}, {"end", 1.2}}}), 10, 0, 1,
       Words{{"a", 1, 1.5}, {"b", 1, 1.2}}, 1, 0, std::nullopt},
      {"start 0.6 before the previous start fails",
       words({{{"word", "a"}, {"start", 1}, {"end", 1.5}}, {{"word", "b"}, {"start", 0.4}, {"end", 1.2}}}), 10, 0, 1,
       {}, 0, 0, entryFailure(1, 2, "timestamps move backwards by more than half a second", "0.4", "1.2", "10.000")},
      {"start past the end by 0.8 is clamped", words({{{"word", "a"}, {"start", 10.8}, {"end", 10.9}}}), 10, 20, 1,
       Words{{"a", 30, 30}}, 1, 0, std::nullopt},
      {"start past the end by 1.2 fails", words({{{"word", "a"}, {"start", 11.2}, {"end", 11.3}}}), 10, 0, 7, {}, 0, 0,
       entryFailure(7, 1, "timestamps fall outside this audio part", "11.2", "11.3", "10.000")},
      {"text kept untrimmed, exact times not corrected", words({{{"word", " Hi "}, {"start", 0.25}, {"end", 0.5}}}), 1, 1,
       1, Words{{" Hi ", 1.25, 1.5}}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const TranscriptPart part = normalizeTranscriptPart(c.reply, c.duration, c.offset, c.part);
      EXPECT_FALSE(c.failure) << *c.failure;
      ASSERT_EQ(part.words.size(), c.words.size());
      for (std::size_t i = 0; i < c.words.size(); ++i) {
        EXPECT_EQ(part.words[i].word, c.words[i].word);
        EXPECT_NEAR(part.words[i].start, c.words[i].start, 1e-9);
        EXPECT_NEAR(part.words[i].end, c.words[i].end, 1e-9);
      }
      EXPECT_EQ(part.corrected, c.corrected);
      EXPECT_EQ(part.discarded, c.discarded);
    } catch (const NativeFailure& failure) {
      ASSERT_TRUE(c.failure) << failure.message;
      EXPECT_EQ(failure.message, *c.failure);
    }
  }
}

TEST(TranscriptWords, MessagesIgnoreTheUserLocale) {
  ScopedLocale german("de_DE.UTF-8");
  try {
    normalizeTranscriptPart(words({{{"word", "a"}, {"start", 1300.5}, {"end", 1000.25}}}), 1234.5, 0, 1);
    ADD_FAILURE() << "accepted";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, entryFailure(1, 1, "timestamps fall outside this audio part", "1300.5", "1000.25",
                                            "1234.500"));
  }
}

TEST(TranscriptWords, TranscriptText) {
  struct Join {
    std::vector<std::string> words;
    std::string text;
  };
  const std::vector<Join> cases = {
      {{"Hello", ",", "world", "!"}, "Hello, world!"},
      {{"do", "n't"}, "don't"},
      {{"don", "'t"}, "don 't"},
      {{"it", "'S"}, "it'S"},
      {{"we", "'re", "'ll"}, "we're'll"},
      {{"he", "'sa"}, "he 'sa"},
      {{",", "then"}, ", then"},
      {{" ", "  a ", "\n", "(b", ")", "\u201Cc\u201D", "\u2026"}, "a (b) \u201Cc\u201D\u2026"},
      {{}, ""},
  };
  for (const Join& c : cases) {
    std::vector<Word> words;
    for (const std::string& word : c.words) words.push_back({word, 0, 0});
    EXPECT_EQ(transcriptText(words), c.text);
  }
}

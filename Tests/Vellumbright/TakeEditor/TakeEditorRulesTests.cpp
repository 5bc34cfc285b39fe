/*
 * Checks the plain rules behind the take editor without widgets, studio or engine: the key that
 * tells edits apart, speaker comparison, the order and filter of names, and the wording shown to
 * the user. Functions are called directly with small values, and where cases sit in a table
 * SCOPED_TRACE names the failing row. Names are matched loosely, by a key that ignores case and
 * outer spaces, while modes must match exactly.
 */
#include "Vellumbright/TakeEditor/TakeEditorRules.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

namespace R = TakeEditorRules;

Take take(std::string role, std::string mode) {
  Take made;
  made.id = "t12";
  made.number = 12;
  made.role = std::move(role);
  made.mode = std::move(mode);
  return made;
}

TEST(TakeEditorRulesTest, EditsKeyTellsEveryTwoEditsApart) {
  const std::set<std::string> none;
  // Joined with a plain "|", both sides would read "a||b". The key has to keep the borders between
  // fields even when the text holds such a character.
  EXPECT_NE(R::editsKey("a|", "b", "t", none, none, "Anna", "DIALOGUE"),
            R::editsKey("a", "|b", "t", none, none, "Anna", "DIALOGUE"));
  EXPECT_NE(R::editsKey("word", "", "t", none, none, "Anna", "DIALOGUE"),
            R::editsKey("", "word", "t", none, none, "Anna", "DIALOGUE"));
  // The same trap inside a set: one name "a,b" and two names "a" and "b" look alike once joined
  // with a comma.
  EXPECT_NE(R::editsKey("t", "", "", {"a,b"}, none, "", ""), R::editsKey("t", "", "", {"a", "b"}, none, "", ""));
  EXPECT_NE(R::editsKey("t", "", "", {"Hat"}, none, "", ""), R::editsKey("t", "", "", none, {"Hat"}, "", ""));
  // A std::set sorts its entries, so the order in which names were added can't make the key
  // differ.
  EXPECT_EQ(R::editsKey("t", "v", "x", {"B", "A"}, {"Hat"}, "Anna", "DIALOGUE"),
            R::editsKey("t", "v", "x", {"A", "B"}, {"Hat"}, "Anna", "DIALOGUE"));
}

TEST(TakeEditorRulesTest, SpeakerChangesByNameKeyAndExactMode) {
  struct Case {
    std::string role, mode;
    bool changed;
  };
  // The first three roles share one name key, full-width letters included. The last row changes
  // only the case of the mode, and that already counts as a change.
  const std::vector<Case> cases = {{"Anna", "DIALOGUE", false},   {" anna ", "DIALOGUE", false},
                                   {"ＡＮＮＡ", "DIALOGUE", false}, {"Bob", "DIALOGUE", true},
                                   {"Anna", "VOICE_OVER", true},  {"Anna", "dialogue", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.mode);
    EXPECT_EQ(R::speakerChanged(c.role, c.mode, take("Anna", "DIALOGUE")), c.changed);
  }
  EXPECT_EQ(R::onScreenSpeaker("Anna", "DIALOGUE"), std::optional<std::string>("Anna"));
  // There is no on-screen speaker in two cases: a voice-over is heard but not seen, and an empty
  // role names nobody.
  EXPECT_EQ(R::onScreenSpeaker("Anna", "VOICE_OVER"), std::nullopt);
  EXPECT_EQ(R::onScreenSpeaker("", "DIALOGUE"), std::nullopt);
}

TEST(TakeEditorRulesTest, SubtitleNamesTheSpeakerAndTheMode) {
  EXPECT_EQ(R::subtitle("Anna", "DIALOGUE"), "Anna \u00b7 speaks on screen");
  EXPECT_EQ(R::subtitle("", "VOICE_OVER"), "voice-over");
  EXPECT_EQ(R::subtitle("", "NARRATION"), "narration");
  EXPECT_EQ(R::subtitle("Old Man", "NARRATION"), "Old Man \u00b7 narration");
}

TEST(TakeEditorRulesTest, ListsFilterAndSortLikeTheirNames) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::set<std::string> selection;
    std::string filter, sort;
    std::vector<std::string> shown;
  };
  const std::vector<std::string> takes = {"Take 10", "take 2", "Take 1"};
  const std::vector<std::string> cast = {"Anna", "Bob", "Cleo", "Joanne"};
  // Digits are compared as numbers, so "take 2" comes before "Take 10", where plain text order
  // would put 10 first. The filter " ann " is trimmed and matched anywhere in the name, so it
  // finds Joanne too. "b" and "B" tie, so they keep the order they came in.
  const std::vector<Case> cases = {
      {"natural order", takes, {}, "", "name", {"Take 1", "take 2", "Take 10"}},
      {"reversed", takes, {}, "", "reverse", {"Take 10", "take 2", "Take 1"}},
      {"any other value orders by name", takes, {}, "", "newest", {"Take 1", "take 2", "Take 10"}},
      {"trimmed, case-insensitive filter", cast, {}, " ann ", "name", {"Anna", "Joanne"}},
      {"no match", cast, {}, "zz", "linked", {}},
      {"linked first", {"Anna", "Bob", "Cleo"}, {"bob"}, "", "linked", {"Bob", "Anna", "Cleo"}},
      {"equal names keep their order", {"b", "B", "a"}, {}, "", "name", {"a", "b", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(R::ordered(c.names, c.selection, c.filter, c.sort), c.shown);
  }
}

TEST(TakeEditorRulesTest, SelectionsMatchAndDropByNameKey) {
  std::set<std::string> selection = {" ANNA ", "Bob"};
  EXPECT_TRUE(R::isLinked("Anna", selection));
  EXPECT_FALSE(R::isLinked("Cleo", selection));
  EXPECT_FALSE(R::isLinked("Anna", {}));
  // Removes " ANNA " although the spelling differs; an ordinary erase of "anna" would find
  // nothing.
  R::removeSameName(selection, "anna");
  EXPECT_EQ(selection, (std::set<std::string>{"Bob"}));
}

TEST(TakeEditorRulesTest, VoiceOfferAndLogWords) {
  // Two facts shape the text: what the audio is now, and whether the new speaker has a voice.
  // These two offers cover a kept recording with a voice and a restored one without.
  const R::VoiceOffer ready{"o1", "Bob", {true, false, true, true}};
  EXPECT_EQ(R::voiceTitle(7, ready), "Change Take 7 to Bob\u2019s voice?");
  EXPECT_EQ(R::voiceMessage(ready),
            "The take\u2019s audio is still the original recording. ElevenLabs can change it to Bob\u2019s voice. You "
            "see the cost first, then review the new voice before it\u2019s kept.");
  const R::VoiceOffer none{"o2", "Bob", {true, true, true, false}};
  EXPECT_EQ(R::voiceTitle(7, none), "Bob has no voice yet");
  EXPECT_EQ(R::voiceMessage(none),
            "The take had the previous speaker\u2019s ElevenLabs voice, so its original recording is back. To change "
            "it to Bob\u2019s voice, choose a voice for Bob in Cast, then use Edit Take Audio \u2192 Change Voice.");
  EXPECT_EQ(R::savedMessage(12, {false, false, true, false}), "Take 12 saved: text, links and prompt.");
  EXPECT_EQ(R::savedMessage(12, {true, true, true, false}),
            "Take 12 saved: text, speaker, links and prompt. Its original recording is back in place of the previous "
            "speaker\u2019s voice.");
}

}  // namespace
}  // namespace vb

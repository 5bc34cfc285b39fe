/*
 * Pins the text rules behind script mode. One group covers cutting a script into sections: blocks
 * between blank lines are packed up to a limit, and scene headings can start a new section early.
 * The other covers dialog: reading and writing labelled lines, normalising speakers and words, and
 * keeping only those model lines whose words the script really holds. The functions are called
 * directly on literals, with no engine or server.
 */
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

namespace vb {
namespace {

using nlohmann::json;
using NativeScriptMode::dialogLines;
using NativeScriptMode::sections;

// The second heading is in lower case, so the tests also show that headings are recognised
// whatever their case.
const std::string lighthouse =
    "INT. LIGHTHOUSE - NIGHT\n\nRain lashes the windows. MARY stands at the lamp.\n\nNARRATOR (V.O.)\nThe keeper had "
    "not slept in three days.\n\nMARY\n(whispering)\nIs anyone out there?\n\next. shore - continuous\n\nWaves crash "
    "against the rocks.\n\nJOHN\nMary! Open the door!";

// Counts graphemes rather than bytes, so the lengths don't depend on how many bytes a character
// takes in UTF-8.
std::vector<std::size_t> lengths(const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const std::string& text : texts) out.push_back(platform::Text::graphemeCount(text));
  return out;
}

TEST(ScriptText, SectionsStartAtScenesOnceHalfTheLimitIsUsed) {
  const auto wide = sections(lighthouse, 120);
  // The first section is 23 + 2 + 49 = 74, and the 55-character narrator block would take it past
  // 120. The second is 55 + 2 + 38 = 95. Adding the 23-character heading would make exactly 120,
  // but 95 is past half the limit, so the heading starts the third section.
  EXPECT_EQ(lengths(wide), (std::vector<std::size_t>{74, 95, 82}));
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[2].rfind("ext. shore - continuous", 0), 0u);

  // With 80 the third section holds 40 characters when the lower-case heading arrives: no new
  // section for it.
  const auto narrow = sections(lighthouse, 80);
  // Mary's block is 38 characters, or 40 with the blank line after it, which is not past half of
  // 80. The heading joins it at 38 + 2 + 23 = 63, and the 30-character block after that no longer
  // fits.
  ASSERT_EQ(narrow.size(), 4u);
  EXPECT_EQ(narrow[2], "MARY\n(whispering)\nIs anyone out there?\n\next. shore - continuous");
}

TEST(ScriptText, SectionsKeepTheTextApartFromBlankLineRuns) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  const std::string crlf = "INT. A\r\nline one\r\n\r\nline two";
  // Blocks are split at line feeds only, so a CRLF script stays one block and comes back
  // unchanged. A block of nothing but blanks disappears, while indentation inside a kept block
  // survives.
  const std::vector<Case> cases = {
      {"one block, ends trimmed", "\n\nJust one paragraph.\n", 100, {"Just one paragraph."}},
      {"three blank lines count as one", "First.\n\n\n\nSecond.", 100, {"First.\n\nSecond."}},
      {"blanks kept inside a block", "  indented line  \n\n \t \n\nnext", 100, {"  indented line  \n\nnext"}},
      {"carriage returns make no blank line", crlf, 100, {crlf}},
      {"blank script", " \n\n \n", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sections(c.script, c.limit), c.expected);
  }
}

TEST(ScriptText, AHeadingOpensASectionOnlyPastHalfTheLimit) {
  // Half of 12,000 is 6,000. Holding exactly that much keeps the heading in the same section; one
  // character more opens a second.
  for (std::size_t held : {6000u, 6001u}) {
    SCOPED_TRACE(held);
    const std::string first(held, 'a');
    const auto result = sections(first + "\n\nint. kitchen - day\n\nShe waits.", 12'000);
    EXPECT_EQ(result.size(), held > 6000 ? 2u : 1u);
  }
}

TEST(ScriptText, AnOverlongBlockIsCutIntoPassagesFirst) {
  std::string sentence = "The sea rolled on and on without end. ";  // 38 characters
  std::string block;
  while (platform::Text::graphemeCount(block) < 30'000) block += sentence;
  const auto result = sections(block, 12'000);
  ASSERT_GE(result.size(), 3u);
  for (const auto length : lengths(result)) EXPECT_LE(length, 12'000u);
  std::string words;
  for (const std::string& part : result) words += part + " ";
  // Comparing words ignores the spacing at the cuts, yet still fails if a word is lost, split or
  // moved.
  EXPECT_EQ(NativeScriptMode::comparable(words), NativeScriptMode::comparable(block));
}

TEST(ScriptText, DialogLinesReadLabelsDeliveriesAndNarration) {
  struct Case {
    const char* text;
    std::vector<NativeScriptDialogLine> expected;
  };
  // A label must be in capitals without brackets, unless it contains "narrator", which matches in
  // any case. Otherwise the whole line, colon included, goes to the Narrator. A label with no
  // words after it gives no line, and U+2028 ends a line as a line feed does.
  const std::vector<Case> cases = {
      {"MARY: (whispering) Is anyone out there?", {{"MARY", "Is anyone out there?", "whispering"}}},
      {"  Dr. Hale: We should go.", {{"Narrator", "Dr. Hale: We should go.", ""}}},
      {"JOHN (O.S.): Mary! Open the door!", {{"Narrator", "JOHN (O.S.): Mary! Open the door!", ""}}},
      {"(softly) The wind died down.", {{"Narrator", "The wind died down.", "softly"}}},
      {"BOB:", {}},
      {"BOB: (sighing)", {}},
      {"narrator: It was over.", {{"Narrator", "It was over.", ""}}},
      {"THE NARRATOR SPEAKS: Once.", {{"Narrator", "Once.", ""}}},
      {"\"Quoted\": no label", {{"Narrator", "\"Quoted\": no label", ""}}},
      {"A: one\r\n\r\nB: two\u2028C: three", {{"A", "one", ""}, {"B", "two", ""}, {"C", "three", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dialogLines(c.text), c.expected);
  }
  // At 61 characters the capitals are too long to count as a label, so nothing is split off.
  const std::string longLabel(61, 'X');
  EXPECT_EQ(dialogLines(longLabel + ": hi"), (std::vector<NativeScriptDialogLine>{{"Narrator", longLabel + ": hi", ""}}));
}

TEST(ScriptText, DialogTextWritesOneLinePerLineAndReadsBack) {
  const std::vector<NativeScriptDialogLine> lines = {{"MARY", "Is anyone\nout there?", "whispering (barely)"},
                                                     {"Narrator", "The keeper slept.", ""}};
  const std::string text = NativeScriptMode::dialogText(lines);
  // The line break in the text becomes a space, and the closing bracket inside the delivery is
  // dropped, because a reader ends the delivery at the first one. Reading back therefore gives
  // "whispering (barely", not the original.
  EXPECT_EQ(text, "MARY: (whispering (barely) Is anyone out there?\nNarrator: The keeper slept.");
  EXPECT_EQ(dialogLines(text), (std::vector<NativeScriptDialogLine>{{"MARY", "Is anyone out there?", "whispering (barely"},
                                                                    {"Narrator", "The keeper slept.", ""}}));
  EXPECT_EQ(NativeScriptMode::dialogText({}), "");
}

TEST(ScriptText, SpeakerLabelsAndComparableWords) {
  EXPECT_EQ(NativeScriptMode::speakerLabel("JOHN (V.O.)"), "JOHN");
  // Nothing is left once the bracketed part is removed, so the label falls back to Narrator.
  EXPECT_EQ(NativeScriptMode::speakerLabel("(V.O.)"), "Narrator");
  EXPECT_EQ(NativeScriptMode::speakerLabel("Old Narrator Voice"), "Narrator");
  EXPECT_EQ(NativeScriptMode::speakerLabel(std::string(130, 'Q')), std::string(120, 'Q'));
  // Words are lower-cased, accents included, curly apostrophes become straight, a dash separates
  // words, and bracketed text and outer quotes are left out.
  EXPECT_EQ(NativeScriptMode::comparable("I can\u2019t\u2014wait (aside) 'Élan'!"),
            (std::vector<std::string>{"i", "can't", "wait", "élan"}));
  // The words must follow one another without a gap, and an empty list never counts as found.
  EXPECT_TRUE(NativeScriptMode::appears({"b", "c"}, {"a", "b", "c"}));
  EXPECT_FALSE(NativeScriptMode::appears({"a", "c"}, {"a", "b", "c"}));
  EXPECT_FALSE(NativeScriptMode::appears({}, {"a"}));
  // Trimming comes before the cut to 2 characters, otherwise only spaces would remain. A value
  // that isn't a string gives empty text.
  EXPECT_EQ(NativeScriptMode::clean(json("  hi there \n"), 2), "hi");
  EXPECT_EQ(NativeScriptMode::clean(json(5), 10), "");
}

TEST(ScriptText, ParseDialogKeepsOnlyLinesTheScriptHolds) {
  const std::string script =
      "MARY\n(whispering)\nIs anyone out\nthere?\n\nJOHN (O.S.)\nMary! Open the door! I can\u2019t wait.\n\nNARRATOR\nThe "
      "keeper had not slept.";
  const json answer = {{"lines",
                        {{{"speaker", "MARY"}, {"text", "is ANYONE out there"}, {"delivery", "whispering"}},
                         {{"speaker", "JOHN (O.S.)"}, {"text", "Mary! Open the door! I can't wait."}, {"delivery", ""}},
                         {{"speaker", "Narrator"}, {"text", "Open the door! The keeper"}, {"delivery", ""}},
                         {{"speaker", "narrator"}, {"text", "The keeper had not slept."}, {"delivery", "  calm  "}},
                         {{"speaker", "X"}, {"text", "!!!"}, {"delivery", ""}},
                         {{"speaker", "X"}, {"text", "   "}, {"delivery", ""}}}}};
  const NativeScriptDialog dialog = NativeScriptMode::parseDialog(answer, script);
  EXPECT_EQ(dialog.lines, (std::vector<NativeScriptDialogLine>{{"MARY", "is ANYONE out there", "whispering"},
                                                               {"JOHN", "Mary! Open the door! I can't wait.", ""},
                                                               {"Narrator", "The keeper had not slept.", "calm"}}));
  // Both halves of the first line are in the script, but other words stand between them. "!!!" has
  // no words to look for. The blank line is skipped without being listed as dropped.
  EXPECT_EQ(dialog.droppedLines, (std::vector<std::string>{"Open the door! The keeper", "!!!"}));

  // One malformed entry voids the whole answer: the last case starts with a valid line, and even
  // that one isn't kept.
  for (const json& odd : {json::object(), json{{"lines", "none"}}, json{{"lines", {answer["lines"][0], 3}}}}) {
    SCOPED_TRACE(odd.dump());
    const NativeScriptDialog none = NativeScriptMode::parseDialog(odd, script);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_TRUE(none.droppedLines.empty());
  }
}

}  // namespace
}  // namespace vb

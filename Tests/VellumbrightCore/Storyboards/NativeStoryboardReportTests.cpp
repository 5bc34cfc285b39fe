/*
 * Checks the plain-text report of a storyboard's render prompt, which is put together from an
 * optional snapshot, the prompt and the stored board. A value is looked for in the snapshot first,
 * then in the board, and is otherwise given as not recorded. One test compares a complete report;
 * the others look for a passage, often with the separators around it, which fixes its wording and
 * its place among the sections.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// The separator between sections. A passage with S at both ends matches only if nothing else
// stands in that section.
const std::string S = "\n\n" + std::string(72, '=') + "\n\n";
// Closes the report when there is no snapshot; with one, even an empty one, the lists of
// references and panels take its place.
const std::string olderNote =
    "REFERENCE IMAGE SNAPSHOT\nThis older storyboard saved its exact prompt but not a separate image-list snapshot. See "
    "the Input lines in the prompt; current chapter links have not been substituted.";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(StoryboardReport, AnOlderBoardWithNothingRecorded) {
  // The whole text is compared here, which fixes the order of the sections. The four heading lines
  // stay when nothing is known, while the sections on budget and adaptation are left out.
  EXPECT_EQ(storyboardReport(std::nullopt, "abc", json::object()),
            "STORYBOARD — EXACT IMAGE RENDER PROMPT" + S +
                "Model: not recorded\nCanvas: not recorded\nQuality: not recorded\nApproach: not recorded" + S +
                "FINAL PROMPT (3 characters)\n\nabc" + S + olderNote + "\n");
}

TEST(StoryboardReport, CountsUTF16UnitsOfThePrompt) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string heading;
  };
  // The count is neither bytes nor code points: U+1F3AC is a surrogate pair in UTF-16 and counts
  // as 2, though it is one code point and four bytes in UTF-8. The four letters of "café" count as
  // 4, though they take five bytes.
  const std::vector<Case> cases = {
      {"empty", "", "FINAL PROMPT (0 characters)\n\n" + S},
      {"one emoji outside the basic plane", "\U0001F3AC", "FINAL PROMPT (2 characters)\n\n\U0001F3AC" + S},
      {"accented letters", "café", "FINAL PROMPT (4 characters)\n\ncafé" + S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(contains(storyboardReport(std::nullopt, c.prompt, json::object()), c.heading));
  }
}

TEST(StoryboardReport, SnapshotValuesOfTheRightTypeWinOverTheStoredBoard) {
  // The model here is a number and so is passed over for the board's "m"; the size is text and
  // beats the board's "9x9". The same value is called size in the snapshot and canvasSize on the
  // board.
  const json snapshot = {{"size", "1024x1536"}, {"model", 7}};
  const json board = {{"canvasSize", "9x9"}, {"model", "m"}, {"quality", "high"}, {"approach", "zovod"}};
  const std::string report = storyboardReport(snapshot, "p", board);
  EXPECT_TRUE(contains(report, S + "Model: m\nCanvas: 1024x1536\nQuality: high\nApproach: zovod" + S)) << report;
  EXPECT_TRUE(contains(report, S +
                                   "ATTACHED REFERENCE IMAGES — EXACT INPUT ORDER\nnull\n\nPANEL ASSOCIATIONS AT RENDER "
                                   "TIME (audit metadata, not additional prompt text)\nnull\n"))
      << report;
  EXPECT_FALSE(contains(report, "REFERENCE IMAGE SNAPSHOT"));
  EXPECT_FALSE(contains(report, "PG-13"));
  EXPECT_FALSE(contains(report, "PROMPT BUDGET"));
  // An empty snapshot is still a snapshot.
  EXPECT_TRUE(contains(storyboardReport(json::object(), "p", json::object()), "ATTACHED REFERENCE IMAGES"));
}

TEST(StoryboardReport, ReferencesAndPanelsPrintAsSortedJSONOrNull) {
  const json snapshot = {{"references", {{{"name", "Anna"}, {"kind", "character"}}}},
                         {"panels", "not a list"}};
  const std::string report = storyboardReport(snapshot, "p", json::object());
  // The expected text is dumped from the same value with an indent of 2, so spacing and key order
  // have to agree with the library's own output.
  EXPECT_TRUE(contains(report, "EXACT INPUT ORDER\n" + snapshot["references"].dump(2) + "\n\nPANEL")) << report;
  EXPECT_TRUE(contains(report, "prompt text)\nnull\n")) << report;
  // nlohmann::json keeps object keys sorted, so "kind" is printed first although "name" was
  // written first.
  EXPECT_LT(report.find("\"kind\""), report.find("\"name\""));
}

TEST(StoryboardReport, PromptBudgetAndPG13Sections) {
  struct Case {
    const char* name;
    json budget;
    std::string note;
  };
  // The flag alone picks the sentence, and a missing flag counts as not shortened. The record
  // itself is printed unchanged above the sentence, whichever fields it has.
  const std::vector<Case> cases = {
      {"shortened",
       {{"originalLength", 36015}, {"submittedLength", 30999}, {"shortened", true}},
       "Descriptive sections were shortened before submission. The final prompt above is the exact resulting text."},
      {"not shortened", {{"originalLength", 10}, {"submittedLength", 10}, {"shortened", false}},
       "No descriptive shortening was needed."},
      {"without the flag", {{"originalLength", 10}}, "No descriptive shortening was needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = storyboardReport(std::nullopt, "p", {{"promptBudget", c.budget}});
    EXPECT_TRUE(contains(report, S + "PROMPT BUDGET\n" + c.budget.dump(2) + "\n" + c.note + S + olderNote)) << report;
  }

  // Has no original prompt, so the expected text keeps that heading with nothing below it. The
  // match ends in "ATTACHED", which places this section directly before the references.
  const json adaptation = {{"model", "gpt-x"}, {"analysis", "Too violent."}};
  const std::string report = storyboardReport(json{{"pg13Adaptation", adaptation}}, "safe prompt", json::object());
  EXPECT_TRUE(contains(report, S +
                                   "PG-13 TWO-STEP ADAPTATION\nModel: gpt-x\n\nSTEP 1 — ANALYSIS\nToo violent.\n\nORIGINAL "
                                   "PROMPT (before adaptation)\n\n\nSTEP 2 — The full updated prompt is shown above under "
                                   "FINAL PROMPT. Saved take text was not changed." +
                                   S + "ATTACHED"))
      << report;
  // A record that is not an object does not count; the stored board's does.
  const std::string fromBoard =
      storyboardReport(json{{"pg13Adaptation", "yes"}}, "p", {{"pg13Adaptation", {{"model", "board-model"}}}});
  EXPECT_TRUE(contains(fromBoard, "PG-13 TWO-STEP ADAPTATION\nModel: board-model\n")) << fromBoard;
}

/*
 * Pins the wording and the pixel arithmetic of the storyboard code: which frame selections are
 * accepted, where panels sit on the board, how a long prompt is shortened, how a board is cut into
 * frames, and what text describes a panel. Frame choices drive most of it, since layout takes one
 * aspect per frame and the panel texts pair frame and take by index. Most tests walk a table of
 * named cases and compare exact results. Refusals are compared as text through
 * test::failureMessage, which yields "(no failure)" when the call goes through, so accepted and
 * refused input share one table.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BoardImages.hpp"
#include "Platform/Bitmap.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

using namespace vb;
using nlohmann::json;
using Frames = NativeStoryboardFrameChoice::Frames;
using Rect = NativeStoryboardLayout::Rect;

namespace {

// The empty third member marks an opening frame; closing() puts "end" there. Both can name the
// same take, and the pair then counts as two frames.
NativeStoryboardFrameChoice opening(const std::string& take, const std::string& aspect = "16:9") {
  return {take, aspect, std::nullopt};
}
NativeStoryboardFrameChoice closing(const std::string& take) { return {take, "16:9", std::string("end")}; }

// Ids count from 0 and numbers from 1, so chapterOf(5) holds t0 to t4 and the shot t4 has number
// 5. An id such as "gone" is therefore missing from every chapter built here.
json chapterOf(int takes) {
  json shots = json::array();
  for (int n = 0; n < takes; ++n) shots.push_back({{"id", "t" + std::to_string(n)}, {"number", n + 1}});
  return {{"shots", shots}};
}

// A take in this mode contributes two frames, an opening and a closing one, when frames() expands
// it.
NativeStoryboardTake firstLast(const std::string& id) {
  NativeStoryboardTake take;
  take.id = id;
  take.frameMode = NativeFrameMode::firstLast;
  return take;
}

// Compared character by character, so a change to the wording in the product code has to be made
// here as well.
const char* const budgetMessage =
    "Storyboard names, layout and rendering hints exceed the prompt budget. Use fewer takes or shorter hints. No image "
    "request was sent.";

}  // namespace

TEST(ValidateFrames, ChecksInOrderAndStopsAtTheFirstFault) {
  // Five first-and-last takes, none chained, need ten frames; four need eight.
  std::vector<NativeStoryboardTake> takes;
  for (int n = 0; n < 5; ++n) takes.push_back(firstLast("t" + std::to_string(n)));
  // Supplies the aspect for whichever take id is asked about; the id is ignored because these
  // cases need only one aspect.
  const auto sixteenNine = [](const std::string&) { return std::string("16:9"); };
  const Frames fiveTakes = NativeStoryboardFrameChoice::frames(takes, {"t0", "t1", "t2", "t3", "t4"}, sixteenNine);
  const Frames fourTakes = NativeStoryboardFrameChoice::frames(takes, {"t0", "t1", "t2", "t3"}, sixteenNine);
  // Asserted rather than expected: the cases below mean what their names say only if the expansion
  // gives ten and eight frames, so the test stops here otherwise.
  ASSERT_EQ(fiveTakes.size(), 10u);
  ASSERT_EQ(fourTakes.size(), 8u);

  struct Case {
    const char* name;
    json chapter;
    Frames frames;
    std::string message;
  };
  // Ten openings and five first-and-last takes both make ten frames but fail with different
  // messages, so the limit of 9 and the limit of 8 are separate rules. Duplicates are looked for
  // across the whole selection before a take is looked up: "gone" twice reports the duplicate, not
  // the missing take. An opening and a closing of one take are no duplicate.
  const std::vector<Case> cases = {
      {"no frames", chapterOf(5), {}, "Select 1–9 takes."},
      {"ten openings", chapterOf(10), {opening("t0"), opening("t1"), opening("t2"), opening("t3"), opening("t4"),
                                       opening("t5"), opening("t6"), opening("t7"), opening("t8"), opening("t9")},
       "Select 1–9 takes."},
      {"five first-and-last takes", chapterOf(5), fiveTakes,
       "A storyboard with first and last frames holds up to 8 frames (4 takes). Select fewer takes."},
      {"four first-and-last takes", chapterOf(5), fourTakes, "(no failure)"},
      {"one take twice as an opening", chapterOf(5), {opening("t1"), opening("t1")}, "Select each take only once."},
      {"opening and closing of one take", chapterOf(5), {opening("t1"), closing("t1")}, "(no failure)"},
      {"a take not in the chapter", chapterOf(5), {opening("t1"), opening("gone")}, "Take no longer exists in this script."},
      {"a 4:3 frame", chapterOf(5), {opening("t1", "4:3")}, "Choose 16:9 or 9:16 for every frame."},
      {"a portrait frame", chapterOf(5), {opening("t1", "9:16")}, "(no failure)"},
      // The frame's take is looked up before its aspect, frame by frame.
      {"a missing take after a bad aspect", chapterOf(5), {opening("t1", "4:3"), opening("gone")},
       "Choose 16:9 or 9:16 for every frame."},
      {"a duplicate before a missing take", chapterOf(5), {opening("gone"), opening("gone")}, "Select each take only once."},
      {"shots that are not a list", json{{"shots", "t1"}}, {opening("t1")}, "Take no longer exists in this script."},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, as the expectation line is the same for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { validateFrames(c.chapter, c.frames); }), c.message);
  }
}

// A panel is the largest whole multiple of 16 x 9 (or 9 x 16) that fits its cell, centred, with
// the offset rounded down. Two portrait frames on 1920 x 1080 have cells of 960 x 1080: 1080 / 16
// gives 67 whole units, so the panel is 603 x 1072, at x = (960 - 603) / 2 = 178 and y = 4. The
// second panel is the same one shifted by 960.
TEST(StoryboardLayout, PanelsAreCentredInTheirGridCells) {
  struct Case {
    const char* name;
    Frames frames;
    std::int64_t width, height;
    std::optional<std::int64_t> columns;
    std::vector<Rect> panels;
  };
  Frames nine;
  for (int n = 0; n < 9; ++n) nine.push_back(opening("t" + std::to_string(n)));
  // Row by row, left to right, which is the order the panels must come back in. A 640 x 360 cell
  // is exactly 40 units of 16 x 9, so here the panels fill their cells without a margin.
  std::vector<Rect> nineCells;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) nineCells.push_back({640.0 * column, 360.0 * row, 640, 360});
  }
  const std::vector<Case> cases = {
      {"nine frames, columns from the count", nine, 1920, 1080, std::nullopt, nineCells},
      {"two portrait frames in two columns",
       {opening("a", "9:16"), opening("b", "9:16")},
       1920,
       1080,
       2,
       {{178, 4, 603, 1072}, {1138, 4, 603, 1072}}},
      {"no frames in one column", {}, 1920, 1080, 1, {}},
      // Rows share a band: a portrait and a landscape panel side by side.
      {"mixed aspects", {opening("a", "9:16"), opening("b")}, 1000, 500, 2, {{110, 2, 279, 496}, {502, 110, 496, 279}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardLayout::layout(c.frames, c.width, c.height, c.columns), c.panels);
  }
}

// Without a column count an empty selection is refused, whereas the test above passes one column
// with no frames and gets an empty list.
TEST(StoryboardLayout, RefusesColumnCountsAndCellsThatCannotHoldAFrame) {
  const char* const columns = "Choose a column count between 1 and the number of selected takes.";
  struct Case {
    const char* name;
    Frames frames;
    std::int64_t width, height;
    std::optional<std::int64_t> columns;
    std::string message;
  };
  // A cell must hold at least one unit of its aspect: 15 x 8 holds none, 16 x 9 exactly one.
  const std::vector<Case> cases = {
      {"no frames, no column count", {}, 1920, 1080, std::nullopt, columns},
      {"column count 0", {opening("a")}, 1920, 1080, 0, columns},
      {"more columns than frames", {opening("a"), opening("b")}, 1920, 1080, 3, columns},
      {"one frame on 15 x 8", {opening("a")}, 15, 8, std::nullopt, "Storyboard image is too small to extract frames."},
      {"one frame on 16 x 9", {opening("a")}, 16, 9, std::nullopt, "(no failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::layout(c.frames, c.width, c.height, c.columns); }),
              c.message);
  }
}

// Each section costs its 2,000 characters plus 5 for the blank line and label, so the whole is
// 30,000 + 3 x 2,005 = 36,015. The limit leaves 1,000 for three sections, 333 each. Taking off 5
// for the label and 5 for the "\n[…]\n" mark leaves 323 characters of text, split three to one
// into a head of 242 and a tail of 81.
TEST(PromptBudget, ShortensEachLongSectionToItsHeadAndTail) {
  const std::string required(30'000, 'R');
  // Two letters per section, so the result shows that the head comes from the front and the tail
  // from the back.
  const std::vector<std::string> letters = {std::string(1'000, 'a') + std::string(1'000, 'b'),
                                            std::string(1'000, 'c') + std::string(1'000, 'd'),
                                            std::string(1'000, 'e') + std::string(1'000, 'f')};
  const std::vector<NativeStoryboardLayout::Section> sections = {{"A", letters[0]}, {"B", letters[1]}, {"C", letters[2]}};
  const auto fitted = NativeStoryboardLayout::fit(required, sections, 31'000);
  EXPECT_TRUE(fitted.shortened);
  EXPECT_EQ(fitted.originalLength, 36'015);
  // One under the limit, because 1,000 / 3 leaves a remainder that no section receives. Lengths
  // count UTF-16 units: the ellipsis is one unit but three bytes, so size() would give a larger
  // number here.
  EXPECT_EQ(platform::Text::utf16Length(fitted.prompt), 30'999u);
  std::string expected = required;
  const char* labels[] = {"A", "B", "C"};
  for (std::size_t at = 0; at < 3; ++at) {
    expected += std::string("\n\n") + labels[at] + ": " + letters[at].substr(0, 242) + "\n[…]\n" +
                letters[at].substr(letters[at].size() - 81);
  }
  EXPECT_EQ(fitted.prompt, expected);
}

// The limit is inclusive: a prompt of exactly that length passes unchanged. The text is plain
// ASCII, so its byte size equals its UTF-16 length.
TEST(PromptBudget, KeepsAPromptWithinTheLimitAndRefusesAnOversizedFixedText) {
  const std::vector<NativeStoryboardLayout::Section> sections = {{"A", "one"}, {"B", "two"}};
  const std::string whole = "fixed\n\nA: one\n\nB: two";
  const auto exact = NativeStoryboardLayout::fit("fixed", sections, static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(exact.prompt, whole);
  EXPECT_FALSE(exact.shortened);
  EXPECT_EQ(exact.originalLength, static_cast<std::int64_t>(whole.size()));

  const std::vector<NativeStoryboardLayout::Section> long2000 = {{"A", std::string(2'000, 'a')},
                                                                 {"B", std::string(2'000, 'b')},
                                                                 {"C", std::string(2'000, 'c')}};
  // The fixed text alone is under the limit here, yet only 200 units remain, 66 per section. That
  // is refused rather than filled with tiny fragments.
  EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::fit(std::string(30'800, 'R'), long2000, 31'000); }),
            budgetMessage);
  // Without sections there is nothing to shorten: a fixed text over the limit is refused too.
  EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::fit(std::string(50, 'R'), {}, 40); }), budgetMessage);
}

// A cut that would land inside a character moves to the side that drops it, so head and tail may
// come out shorter than their share but not longer.
TEST(PromptBudget, NeverSplitsACharacterAtTheCut) {
  // A family emoji: four people joined by zero-width joiners, 11 UTF-16 units in one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  ASSERT_EQ(platform::Text::utf16Length(family), 11u);
  ASSERT_EQ(platform::Text::graphemeCount(family), 1u);
  // The same numbers as above: head 242 units, tail 81. The emoji straddles the head's end and,
  // in a second section, the tail's start.
  const std::string head = std::string(237, 'a') + family + std::string(1'752, 'b');
  // The last 81 units would start at 1,919, inside the emoji at 1,913 to 1,923, so the tail starts
  // after it and keeps only the 76 letters d.
  const std::string tail = std::string(1'913, 'c') + family + std::string(76, 'd');
  const std::vector<NativeStoryboardLayout::Section> sections = {{"A", head}, {"B", tail}, {"C", std::string(2'000, 'e')}};
  const auto fitted = NativeStoryboardLayout::fit(std::string(30'000, 'R'), sections, 31'000);
  ASSERT_TRUE(fitted.shortened);
  EXPECT_NE(fitted.prompt.find("A: " + std::string(237, 'a') + "\n[…]\n"), std::string::npos);
  EXPECT_NE(fitted.prompt.find("\n[…]\n" + std::string(76, 'd')), std::string::npos);
  // Half of a surrogate pair left at a cut would be changed by wellFormed, so equality shows that
  // none remains.
  EXPECT_EQ(platform::Text::wellFormed(fitted.prompt), fitted.prompt);
  EXPECT_LE(platform::Text::utf16Length(fitted.prompt), 31'000u);

  // Room for the whole emoji: it is kept whole.
  const std::string early = std::string(200, 'a') + family + std::string(1'789, 'b');
  const auto kept = NativeStoryboardLayout::fit(std::string(30'000, 'R'),
                                                {{"A", early}, {"B", std::string(2'000, 'x')}, {"C", std::string(2'000, 'y')}},
                                                31'000);
  EXPECT_NE(kept.prompt.find("A: " + std::string(200, 'a') + family + std::string(31, 'b') + "\n[…]\n"),
            std::string::npos);
}

// Frames come back in the order of the rectangles, each checked against the aspect at the same
// index.
TEST(BoardCrop, CutsExactAspectFramesAsPNG) {
  const std::string board = test::encodedImage(".png", 1920, 1080);
  const auto frames = NativeStoryboardLayout::crop(board, {{0, 0, 640, 360}, {1080, 0, 360, 640}}, {"16:9", "9:16"});
  ASSERT_EQ(frames.size(), 2u);
  const auto first = platform::Bitmaps::decode(frames[0], 4, 1'000'000);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 360);
  // A PNG file starts with one non-text byte followed by these three letters.
  EXPECT_EQ(frames[0].substr(1, 3), "PNG");
  const auto second = platform::Bitmaps::decode(frames[1], 4, 1'000'000);
  EXPECT_EQ(second.width, 360);
  EXPECT_EQ(second.height, 640);
}

// Covers the overload that takes pixels already decoded. Only "9:16" selects portrait; other
// aspect texts are measured as 16:9.
TEST(BoardCrop, ADecodedBoardIsCutTheSameWay) {
  const platform::Bitmap board = platform::Bitmaps::decode(test::encodedImage(".png", 1920, 1080), 4, 10'000'000);
  struct Case {
    const char* name;
    Rect rect;
    std::string aspect;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"a 9:16 panel", {100, 20, 576, 1024}, "9:16", 576, 1024},
      {"an unknown aspect counts as 16:9", {0, 0, 640, 360}, "4:3", 640, 360},
      {"so does an empty one", {0, 0, 16, 9}, "", 16, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = NativeStoryboardLayout::crop(board, {c.rect}, {c.aspect});
    ASSERT_EQ(frames.size(), 1u);
    const auto cut = platform::Bitmaps::decode(frames[0], 4, 10'000'000);
    EXPECT_EQ(cut.width, c.width);
    EXPECT_EQ(cut.height, c.height);
  }
  // A bitmap without pixels fails with the same message as a file that cannot be decoded.
  EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::crop(platform::Bitmap{}, {{0, 0, 16, 9}}, {"16:9"}); }),
            "Could not extract a storyboard frame.");
}

// The check allows no tolerance: 641 x 360 fails because 641 x 9 = 5,769 while 360 x 16 = 5,760.
// The message repeats the aspect text as given, even where 16:9 was the measure, as in the 4:3
// case.
TEST(BoardCrop, RefusesCutsThatAreNotExactlyTheirAspect) {
  const std::string board = test::encodedImage(".png", 1920, 1080);
  const char* const unreadable = "Could not extract a storyboard frame.";
  struct Case {
    const char* name;
    std::string board;
    std::vector<Rect> rects;
    std::vector<std::string> aspects;
    std::string message;
  };
  // Rectangles are clipped and rounded before the aspect is checked. At x = 0.5 a width of 640
  // spans 0.5 to 640.5, which rounds outward to 0 to 641 and so fails. In the last case the third
  // rectangle lies outside the board, but the 17 x 9 one before it decides the message.
  const std::vector<Case> cases = {
      {"641 wide for 16:9", board, {{0, 0, 641, 360}}, {"16:9"}, "Extracted frame does not match 16:9. Generate again to retry."},
      {"a landscape cut for 9:16", board, {{0, 0, 640, 360}}, {"9:16"}, "Extracted frame does not match 9:16. Generate again to retry."},
      {"577 x 1024 for 9:16", board, {{0, 0, 577, 1024}}, {"9:16"}, "Extracted frame does not match 9:16. Generate again to retry."},
      {"4:3 is checked as 16:9", board, {{0, 0, 640, 480}}, {"4:3"}, "Extracted frame does not match 4:3. Generate again to retry."},
      // Clipped to the board first: 320 x 180 remain of it.
      {"reaching past the corner", board, {{1600, 900, 640, 360}}, {"16:9"}, "(no failure)"},
      {"half a pixel rounds outward", board, {{0.5, 0, 640, 360}}, {"16:9"},
       "Extracted frame does not match 16:9. Generate again to retry."},
      {"outside the board", board, {{2000, 0, 640, 360}}, {"16:9"}, unreadable},
      {"not a picture", "not a picture", {{0, 0, 16, 9}}, {"16:9"}, unreadable},
      {"the first fault ends the cut", board, {{0, 0, 16, 9}, {0, 0, 17, 9}, {3000, 0, 16, 9}}, {"16:9", "16:9", "16:9"},
       "Extracted frame does not match 16:9. Generate again to retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::crop(c.board, c.rects, c.aspects); }), c.message);
  }
  // With no rectangles the result is empty and the unreadable image raises no failure.
  EXPECT_TRUE(NativeStoryboardLayout::crop("not a picture", {}, {}).empty());
}

TEST(BoardCrop, ABoardOverThePixelCapIsNotExtracted) {
  // The declared size comes to 400 million pixels. Going over the cap is reported like an
  // unreadable picture, without a message of its own.
  const std::string png = test::pngDeclaring(20'000, 20'000);
  EXPECT_EQ(test::failureMessage([&] { NativeStoryboardLayout::crop(png, {{0, 0, 16, 9}}, {"16:9"}); }),
            "Could not extract a storyboard frame.");
}

// Frames and takes run in parallel, so take 7 is listed twice, once for each of its frames. An
// opening is marked as such only when the request also holds the closing of that take, which is
// why take 5 has a bare label. A take without a number reads as 0.
TEST(StoryboardPanelTexts, LabelsAndSpeakingLines) {
  NativeStoryboardRequest request;
  request.frames = {opening("t5"), opening("t7"), closing("t7"), opening("t9", "9:16")};
  const std::vector<json> takes = {{{"number", 5}, {"mode", "DIALOGUE"}, {"role", "ANNA"}},
                                   {{"number", 7}, {"mode", "DIALOGUE"}},
                                   {{"number", 7}},
                                   json::object()};
  const json chapter = json::object();
  const NativeStoryboardPanelTexts texts(chapter, request, takes);
  EXPECT_EQ(texts.label(0), "Panel 1, take 5");
  EXPECT_EQ(texts.label(1), "Panel 2, take 7 OPENING FRAME");
  EXPECT_EQ(texts.label(2), "Panel 3, take 7 CLOSING FRAME (the final moment of the take)");
  EXPECT_EQ(texts.label(3), "Panel 4, take 0");

  struct Case {
    const char* name;
    json take;
    std::string line;
  };
  // The mode must match "DIALOGUE" exactly, case included, and a role counts only in that mode.
  const std::vector<Case> cases = {
      {"a speaker", {{"mode", "DIALOGUE"}, {"role", "ANNA"}}, "Keep ANNA's face and mouth visible."},
      {"dialogue without role", {{"mode", "DIALOGUE"}}, "Keep the speaker's face and mouth visible."},
      {"no mode", json::object(), "Silent picture under voice-over; no visible speaking mouths."},
      {"narration", {{"mode", "NARRATION"}, {"role", "ANNA"}}, "Silent picture under voice-over; no visible speaking mouths."},
      {"lower-case dialogue", {{"mode", "dialogue"}}, "Silent picture under voice-over; no visible speaking mouths."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardPanelTexts::speaking(c.take), c.line);
  }

  // Missing lists are written as "none" rather than left out, so the line keeps the same shape for
  // every take.
  EXPECT_EQ(texts.speakingAndSilent(0), "Panel 1, take 5: Keep ANNA's face and mouth visible. Silent characters: none. Objects: none.");
  const std::vector<json> listed = {{{"number", 2}, {"silentCharacters", {"Bo", "Cy"}}, {"objectNames", {"Lamp"}}}};
  NativeStoryboardRequest one;
  one.frames = {opening("t2")};
  EXPECT_EQ(NativeStoryboardPanelTexts(chapter, one, listed).speakingAndSilent(0),
            "Panel 1, take 2: Silent picture under voice-over; no visible speaking mouths. Silent characters: Bo, Cy. "
            "Objects: Lamp.");
}

// Fractions are cut off, not rounded: 178.9 becomes 178 and 603.7 becomes 603. The index counts
// from 0, the printed panel from 1.
TEST(StoryboardPanelTexts, LayoutLinesUseWholePixels) {
  Frames nine;
  for (int n = 0; n < 9; ++n) nine.push_back(opening("t" + std::to_string(n)));
  const auto panels = NativeStoryboardLayout::layout(nine, 1920, 1080, std::nullopt);
  EXPECT_EQ(NativeStoryboardPanelTexts::layoutLine(0, nine[0], panels[0]), "Panel 1: 16:9, x=0, y=0, width=640, height=360.");
  EXPECT_EQ(NativeStoryboardPanelTexts::layoutLine(4, opening("a", "9:16"), {178.9, 4.2, 603.7, 1072}),
            "Panel 5: 9:16, x=178, y=4, width=603, height=1072.");
}

// The style line is left out when the take's style equals the chapter's or when the request sets
// one for all. A take without a style differs from "Ink wash" and so gets an empty style line. The
// continuity line stays even when it has nothing to say.
TEST(StoryboardPanelTexts, DirectionCarriesTheStyleOnlyWhereItDepartsFromTheChapter) {
  const json chapter = {{"style", "Ink wash"}};
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> visualStyle;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the chapter's style", {{"visual", "A pier."}, {"style", "Ink wash"}, {"continuity", "Rain."}}, std::nullopt,
       "A pier.\nContinuity: Rain."},
      {"a style of its own", {{"visual", "A pier."}, {"style", "Noir"}, {"continuity", "Rain."}}, std::nullopt,
       "A pier.\nStyle: Noir\nContinuity: Rain."},
      {"a request style for all", {{"visual", "A pier."}, {"style", "Noir"}}, std::string("Pastel"), "A pier.\nContinuity: "},
      {"no style on the take", {{"visual", "A pier."}}, std::nullopt, "A pier.\nStyle: \nContinuity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeStoryboardRequest request;
    request.frames = {opening("t1")};
    request.visualStyle = c.visualStyle;
    json take = c.take;
    // The label is built from the number, so it is added here once instead of in each case.
    take["number"] = 1;
    const std::vector<json> takes = {take};
    const auto section = NativeStoryboardPanelTexts(chapter, request, takes).direction(0);
    EXPECT_EQ(section.label, "Panel 1, take 1 direction");
    EXPECT_EQ(section.text, c.text);
  }
}

// Unlike direction(), a description writes out the style even when the request overrides it:
// "Pastel" then takes the place of the take's own "Noir".
TEST(StoryboardPanelTexts, DescriptionJoinsPictureCastStyleContinuityAndSpeaking) {
  const json chapter = {{"style", "Ink wash"}};
  const std::vector<json> takes = {{{"number", 3}, {"visual", "A pier."}, {"style", "Noir"}, {"continuity", "Rain."}}};
  NativeStoryboardRequest request;
  request.frames = {opening("t3")};
  const std::string own = NativeStoryboardPanelTexts(chapter, request, takes).description(0);
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(own.rfind("Panel 1, take 3: A pier.\n", 0), 0u) << own;
  EXPECT_NE(own.find("\nStyle: Noir\nContinuity: Rain.\nSilent picture under voice-over; no visible speaking mouths."),
            std::string::npos)
      << own;
  request.visualStyle = "Pastel";
  const std::string overridden = NativeStoryboardPanelTexts(chapter, request, takes).description(0);
  EXPECT_NE(overridden.find("\nStyle: Pastel\n"), std::string::npos) << overridden;
}

// The kind is matched exactly, so "Style" with a capital is passed over along with "character",
// and the remaining two keep their relative order.
TEST(StoryboardStyleReferences, OnlyStylePicturesInTheirOrder) {
  std::vector<NativeKeyframes::Reference> references(4);
  references[0].kind = "character";
  references[1].kind = "style";
  references[1].name = "first";
  references[2].kind = "Style";
  references[3].kind = "style";
  references[3].name = "second";
  const auto styles = NativeStoryboardLayout::styleReferences(references);
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles[0].name, "first");
  EXPECT_EQ(styles[1].name, "second");
}

// The take audio editor's pure parts: the cut history as a table of steps, keeping a cut inside
// its window, the listening ranges, the texts of a cut and its words, and the control id table.
#include "Vellumbright/TakeAudioEditor/TakeCut.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Crypto.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditorControls.hpp"
#include "Vellumbright/TakeAudioEditor/TakeCutRules.hpp"

namespace vb {
namespace {

namespace rules = takeCutRules;

// Each of the four cuts differs from the one before it in a single edge: b ends 0.1 s later than
// a, c starts 0.01 s later than b, and d takes the end back to 20. A step that is lost or out of
// place therefore shows up as a different value.
const TakeCut a{15, 20};
const TakeCut b{15, 20.1};
const TakeCut c{15.01, 20.1};
const TakeCut d{15.01, 20};

// The cut is read for a push alone; its default lets the table write an undo or redo as just its
// kind.
struct Step {
  enum Kind { push, undo, redo } kind;
  TakeCut cut{};
};

TEST(TakeCutHistory, StepsAsATable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<TakeCut> expected;
    std::size_t index;
    bool canUndo;
    bool canRedo;
  };
  // The first row reaches index 2, undoes to 1 and pushes b, which is already current, so nothing
  // moves and c can still be redone. In the second, two undos lead back to index 0, and d then
  // replaces both b and c, giving {a, d} at index 1. An empty history also reports index 0, so the
  // index alone can't tell it from one standing on its first step.
  const std::vector<Case> cases = {
      {"pushing the current step after an undo keeps the redo tail",
       {{Step::push, a}, {Step::push, b}, {Step::push, c}, {Step::undo}, {Step::push, b}},
       {a, b, c},
       1,
       true,
       true},
      {"a new cut after two undos drops the two undone steps",
       {{Step::push, a}, {Step::push, b}, {Step::push, c}, {Step::undo}, {Step::undo}, {Step::push, d}},
       {a, d},
       1,
       true,
       false},
      {"undo at the first step does nothing", {{Step::push, a}, {Step::push, b}, {Step::undo}, {Step::undo}}, {a, b}, 0,
       false, true},
      {"redo at the last step does nothing", {{Step::push, a}, {Step::push, b}, {Step::redo}}, {a, b}, 1, true, false},
      {"cuts less than a millisecond apart are two steps",
       {{Step::push, a}, {Step::push, TakeCut{15.0004, 20}}},
       {a, TakeCut{15.0004, 20}},
       1,
       true,
       false},
      {"an empty history neither undoes nor redoes", {{Step::undo}, {Step::redo}}, {}, 0, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TakeCutHistory history;
    for (const Step& step : test.steps) {
      if (step.kind == Step::push) history.push(step.cut);
      if (step.kind == Step::undo) history.undo();
      if (step.kind == Step::redo) history.redo();
    }
    EXPECT_EQ(history.steps(), test.expected);
    EXPECT_EQ(history.index(), test.index);
    EXPECT_EQ(history.canUndo(), test.canUndo);
    EXPECT_EQ(history.canRedo(), test.canRedo);
  }

  // Redo still works after the current step was pushed again.
  TakeCutHistory history(a);
  // The constructor's cut counts as the first step, so this push makes {a, b}. After the undo,
  // pushing a must leave b in place, or the redo would have nowhere to go and the current cut
  // would stay a.
  history.push(b);
  history.undo();
  history.push(a);
  history.redo();
  EXPECT_EQ(history.current(), b);
  EXPECT_EQ(TakeCutHistory().current(), std::nullopt);
}

TEST(TakeCutRules, ClampKeepsTheCutInsideTheWindowLongEnoughAndInWholeMilliseconds) {
  struct Case {
    const char* name;
    TakeCut wanted;
    std::optional<TakeCut> current;
    TakeCut expected;
  };
  // The current cut shows which edge moved, and that edge is the one that yields: {15, 14} against
  // {15, 20} keeps the start and puts the end at 15 + 0.3. With no current cut the end is held
  // instead, so {15, 15.1} starts at 15.1 - 0.3 = 14.8.
  const std::vector<Case> cases = {
      {"the end dragged past the start stops 0.3 s after it", {15, 14}, TakeCut{15, 20}, {15, 15.3}},
      {"the start dragged past the end stops 0.3 s before it", {21, 20}, TakeCut{15, 20}, {19.7, 20}},
      {"a start 0.05 s into the window nudged back lands on the window's start", {9.95, 20}, TakeCut{10.05, 20},
       {10, 20}},
      {"a 0.35 s take's end nudged back lands 0.3 s after its start", {15, 15.25}, TakeCut{15, 15.35}, {15, 15.3}},
      {"a 0.35 s take's start nudged on lands 0.3 s before its end", {15.1, 15.35}, TakeCut{15, 15.35}, {15.05, 15.35}},
      {"edges are rounded to the millisecond, halves away from zero", {15.0126, 20.0004}, TakeCut{15, 20},
       {15.013, 20}},
      {"an end beyond the window stops at its end", {15, 31}, TakeCut{15, 20}, {15, 25}},
      {"without a current step the start gives way", {15, 15.1}, std::nullopt, {14.8, 15.1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every row shares a window from 10 to 25 s, which is why 9.95 becomes 10 and 31 becomes 25.
    EXPECT_EQ(rules::clamp(test.wanted, test.current, 10, 25), test.expected);
  }
}

TEST(TakeCutRules, ListeningRanges) {
  const TakeCut cut{15, 20};
  EXPECT_EQ(rules::hearStart(cut), (rules::Range{15, 17}));
  EXPECT_EQ(rules::hearEnd(cut), (rules::Range{18, 20}));
  EXPECT_EQ(rules::hearBefore(cut, 10), (rules::Range{13, 15}));
  EXPECT_EQ(rules::hearAfter(cut, 25), (rules::Range{20, 22}));
  // Two seconds from 24 would reach 26, so the range is cut off at the window's end.
  EXPECT_EQ(rules::click(24, 25), (rules::Range{24, 25}));
  // A take shorter than two seconds plays whole; one at the window's start has nothing before it.
  EXPECT_EQ(rules::hearStart({15, 16.5}), (rules::Range{15, 16.5}));
  // Two seconds before 16.5 is 14.5, ahead of the take, so the range begins at the cut's start.
  EXPECT_EQ(rules::hearEnd({15, 16.5}), (rules::Range{15, 16.5}));
  EXPECT_EQ(rules::hearBefore({10, 16}, 10), (rules::Range{10, 10}));
}

TEST(TakeCutRules, TextsOfACut) {
  EXPECT_EQ(rules::nudgeLabel(-0.1), "\u2212100 ms");
  EXPECT_EQ(rules::nudgeLabel(-0.01), "\u221210 ms");
  EXPECT_EQ(rules::nudgeLabel(0.01), "+10 ms");
  EXPECT_EQ(rules::nudgeLabel(0.1), "+100 ms");
  EXPECT_EQ(rules::lengthText({15, 20.1}), "Length 5.100 s");
  EXPECT_EQ(rules::wasText({15, 20.1}, TakeCut{15, 20}), "was 5.000 s");
  // Both edges moved by 0.5 s but the length is still 5 s, so there is no earlier length to show.
  EXPECT_EQ(rules::wasText({15.5, 20.5}, TakeCut{15, 20}), std::nullopt);
  EXPECT_EQ(rules::wasText({15, 20.1}, std::nullopt), std::nullopt);
  EXPECT_EQ(rules::distanceNote(15, 14.75), "+0.250 s from the original");
  EXPECT_EQ(rules::distanceNote(14.5, 14.75), "-0.250 s from the original");
  // A difference of 0.4 ms rounds away and gives no note, while the 2 ms below does.
  EXPECT_EQ(rules::distanceNote(14.7504, 14.75), std::nullopt);
  EXPECT_EQ(rules::distanceNote(14.752, 14.75), "+0.002 s from the original");
}

TEST(TakeCutRules, WordsAgainstTheCut) {
  // A word belongs to the cut when its midpoint does, with the end edge included: Early's is
  // 14.999, Next's exactly 20. The last field says whether the word was in the take before, so
  // only a word whose flag disagrees with its midpoint is reported as left out or taken in.
  const std::vector<NativeTakeWord> words = {
      {"Early", 14.998, 15.0, true},  // its midpoint 1 ms before the start
      {"rider", 15.2, 15.6, true},
      {"Next", 19.75, 20.25, false},  // its midpoint on the end
      {"after", 20.4, 20.8, false},
  };
  const TakeCut cut{15, 20};
  EXPECT_EQ(rules::leftOut(words, cut), "Early");
  EXPECT_EQ(rules::takenIn(words, cut), "Next");
  // The playhead at 15.3 falls within rider, from 15.2 to 15.6, which gives that word the
  // highlight.
  const QString html = rules::wordsText(words, "unused", cut, 15.3);
  EXPECT_TRUE(html.contains("line-through\">Early</span>")) << html.toStdString();
  EXPECT_TRUE(html.contains("rgba(10, 132, 255, 64)\">rider</span>")) << html.toStdString();
  EXPECT_TRUE(html.contains("line-through\">after</span>"));
  EXPECT_FALSE(html.contains("line-through\">Next"));
  // With no words the plain line is shown instead, escaped so that its markup appears as typed.
  EXPECT_EQ(rules::wordsText({}, "A <b>line</b>.", cut, std::nullopt), "A &lt;b&gt;line&lt;/b&gt;.");
}

TEST(TakeAudioEditorControls, EveryDerivedIdIsTheHashOfItsLabel) {
  for (const auto& [label, id] : takeAudioControls::derived) {
    SCOPED_TRACE(std::string(label));
    // The id depends on the label's exact text, so rewording a label means a new id in the table
    // too.
    const std::string digest = platform::Crypto::sha256Hex("take_audio_editor/" + std::string(label));
    const std::string hex = digest.substr(0, 16);
    // Leading zeros are dropped, so digits beginning 00ab would begin ab. If all sixteen were
    // zeros the search would find nothing, and the minimum then keeps the last one rather than
    // letting substr throw.
    const std::string trimmed = hex.substr(std::min(hex.find_first_not_of('0'), hex.size() - 1));
    EXPECT_EQ(std::string(id), "c_" + trimmed);
  }
}

}  // namespace
}  // namespace vb

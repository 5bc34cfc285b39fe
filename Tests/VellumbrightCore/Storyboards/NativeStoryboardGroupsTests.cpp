/*
 * Pins down three pieces of storyboard regeneration: how chosen takes are gathered into groups,
 * which aspect a frame gets, and how progress messages are prefixed. The grouping and aspect tests
 * start from the same ten-take chapter, built afresh on every call, so a test can alter its list
 * freely. Grouping is checked through a table of cases, the rest through direct calls.
 */
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

using namespace vb;

namespace {

using IDs = std::vector<std::string>;
using Groups = std::vector<std::pair<IDs, IDs>>;

// Takes t0 .. t9; `locked` are keyframe-locked, `renderLocked` render-locked.
std::vector<NativeStoryboardTake> tenTakes(const std::set<std::string>& locked = {},
                                           const std::set<std::string>& renderLocked = {}) {
  std::vector<NativeStoryboardTake> takes;
  for (int n = 0; n < 10; ++n) {
    NativeStoryboardTake take;
    take.id = "t" + std::to_string(n);
    // Ids count from 0 but numbers from 1, so t4 is take number 5.
    take.number = n + 1;
    take.keyframeLocked = locked.count(take.id) > 0;
    take.takeLocked = renderLocked.count(take.id) > 0;
    takes.push_back(take);
  }
  return takes;
}

// Both ends are included: range(4, 6) gives t4, t5, t6.
IDs range(int first, int last) {
  IDs ids;
  for (int n = first; n <= last; ++n) ids.push_back("t" + std::to_string(n));
  return ids;
}

}  // namespace

TEST(StoryboardGroups, ChosenTakesAreGroupedWithTheirNeighbours) {
  struct Case {
    const char* name;
    std::unordered_set<std::string> changed;
    bool neighbours;
    std::set<std::string> locked;
    std::set<std::string> renderLocked;
    // In each pair the first list is the whole group in chapter order, neighbours included, and
    // the second is just the chosen takes that are not locked. With t2, t3, t4 chosen and t3
    // locked, t2 widens to t1..t3 and t4 to t3..t5; the two share t3 and merge into t1..t5, where
    // t3 stays as a neighbour only.
    Groups groups;
  };
  const std::vector<Case> cases = {
      {"a run of three is not widened", {"t2", "t3", "t4"}, true, {}, {}, {{range(2, 4), range(2, 4)}}},
      {"one take between its neighbours", {"t5"}, true, {}, {}, {{range(4, 6), {"t5"}}}},
      {"one take, neighbours off", {"t5"}, false, {}, {}, {{{"t5"}, {"t5"}}}},
      {"overlapping ranges merge", {"t5", "t7"}, true, {}, {}, {{range(4, 8), {"t5", "t7"}}}},
      {"touching ranges stay apart", {"t5", "t8"}, true, {}, {}, {{range(4, 6), {"t5"}}, {range(7, 9), {"t8"}}}},
      {"the first take", {"t0"}, true, {}, {}, {{{"t0", "t1"}, {"t0"}}}},
      {"the last take", {"t9"}, true, {}, {}, {{{"t8", "t9"}, {"t9"}}}},
      {"a locked take splits a run", {"t2", "t3", "t4"}, true, {"t3"}, {}, {{range(1, 5), {"t2", "t4"}}}},
      {"a render-locked take is passed over", {"t2", "t3"}, false, {}, {"t2"}, {{{"t3"}, {"t3"}}}},
      {"only locked takes", {"t3", "t4"}, true, {"t3"}, {"t4"}, {}},
      {"only unknown ids", {"gone", "t10"}, true, {}, {}, {}},
      {"two apart, neighbours off", {"t3", "t5"}, false, {}, {}, {{{"t3"}, {"t3"}}, {{"t5"}, {"t5"}}}},
      {"nothing chosen", {}, true, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storyboardGroups(tenTakes(c.locked, c.renderLocked), c.changed, c.neighbours), c.groups);
  }
}

// With no take on either side, widening must stay inside the list and leave t0 alone.
TEST(StoryboardGroups, AChapterOfOneTake) {
  const auto all = tenTakes();
  const std::vector<NativeStoryboardTake> takes(all.begin(), all.begin() + 1);
  EXPECT_EQ(storyboardGroups(takes, {"t0"}, true), (Groups{{{"t0"}, {"t0"}}}));
}

TEST(StoryboardFrameAspect, TheRunsAspectElseTheKeyframesElseLandscape) {
  auto takes = tenTakes();
  takes[1].aspect = "9:16";
  takes[2].aspect = "16:9";
  NativeStoryboardTake again = takes[1];
  // The duplicate t1 disagrees with the first, so the 9:16 expected for t1 below can't come from
  // this later entry or from the landscape fallback.
  again.aspect = "16:9";
  takes.push_back(again);  // a repeated take id: the first listing counts

  const auto portrait = storyboardFrameAspect("9:16", takes);
  // A run aspect wins even over t2's own 16:9, and applies to ids not in the list.
  for (const std::string id : {"t0", "t1", "t2", "gone"}) EXPECT_EQ(portrait(id), "9:16") << id;

  const auto fromKeyframes = storyboardFrameAspect("", takes);
  EXPECT_EQ(fromKeyframes("t1"), "9:16");
  EXPECT_EQ(fromKeyframes("t2"), "16:9");
  EXPECT_EQ(fromKeyframes("t0"), "16:9");  // no keyframe
  EXPECT_EQ(fromKeyframes("gone"), "16:9");

  // The frames of a regenerated group follow it.
  takes.pop_back();
  const auto frames = NativeStoryboardFrameChoice::frames(takes, {"t0", "t1"}, fromKeyframes);
  // Stops the test here on a wrong count, before the indexing below.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].aspect, "16:9");
  EXPECT_EQ(frames[1].aspect, "9:16");
}

TEST(StoryboardProgress, RunsPrefixEachMessageWithTheBoard) {
  std::vector<std::string> heard;
  const StoryboardProgress outer = [&](const std::string& message) { heard.push_back(message); };
  // The index passed in counts from 0 and the message from 1, so (2, 3) reads "3 of 3".
  groupProgress(0, 2, outer)("x");
  regenerationProgress(0, 3, outer)("x");
  regenerationProgress(2, 3, outer)("Drawing the board");
  EXPECT_EQ(heard, (std::vector<std::string>{"Group 1 of 2: x", "Storyboard 1 of 3: x", "Storyboard 3 of 3: Drawing the board"}));
  groupProgress(0, 1, nullptr)("no one listens");  // no outer progress: nothing happens
}

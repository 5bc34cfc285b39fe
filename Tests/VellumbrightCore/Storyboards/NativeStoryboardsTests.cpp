#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

using namespace vb;
using nlohmann::json;
using Frames = NativeStoryboardFrameChoice::Frames;

namespace {

NativeStoryboardFrameChoice opening(const std::string& take) { return {take, "16:9", std::nullopt}; }
NativeStoryboardFrameChoice closing(const std::string& take) { return {take, "16:9", std::string("end")}; }

// Opening frames of takes t<first> .. t<first + count - 1>.
Frames openings(int first, int count) {
  Frames frames;
  for (int n = first; n < first + count; ++n) frames.push_back(opening("t" + std::to_string(n)));
  return frames;
}

// Each take's opening and closing frame, one take after the other.
Frames pairs(int first, int count) {
  Frames frames;
  for (int n = first; n < first + count; ++n) {
    frames.push_back(opening("p" + std::to_string(n)));
    frames.push_back(closing("p" + std::to_string(n)));
  }
  return frames;
}

Frames joined(Frames a, const Frames& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::size_t> sizes(const std::vector<Frames>& boards) {
  std::vector<std::size_t> counts;
  for (const Frames& board : boards) counts.push_back(board.size());
  return counts;
}

NativeStoryboardTake take(const std::string& id, NativeFrameMode mode, bool chained = false,
                          std::optional<std::string> previous = std::nullopt, bool previousHasEnd = false) {
  NativeStoryboardTake t;
  t.id = id;
  t.frameMode = mode;
  t.chained = chained;
  t.previousID = std::move(previous);
  t.previousHasEnd = previousHasEnd;
  return t;
}

}  // namespace

TEST(NativeStoryboardFrameChoice, ClosingIsOnlyTheExactEndPosition) {
  EXPECT_TRUE(closing("t").isClosing());
  EXPECT_FALSE(opening("t").isClosing());
  EXPECT_FALSE((NativeStoryboardFrameChoice{"t", "16:9", std::string("End")}.isClosing()));
  EXPECT_FALSE((NativeStoryboardFrameChoice{"t", "16:9", std::string("start")}.isClosing()));
}

TEST(NativeStoryboardFrameChoice, LimitDropsToEightWithAnyClosingFrame) {
  EXPECT_EQ(NativeStoryboardFrameChoice::limit({}), 9u);
  EXPECT_EQ(NativeStoryboardFrameChoice::limit(openings(1, 9)), 9u);
  EXPECT_EQ(NativeStoryboardFrameChoice::limit(joined(openings(1, 8), {closing("t9")})), 8u);
  EXPECT_EQ(NativeStoryboardFrameChoice::limit({closing("t1")}), 8u);
}

TEST(NativeStoryboardFrameChoice, BatchesPackGroupsGreedilyWithinTheLimit) {
  struct Case {
    const char* name;
    Frames frames;
    std::vector<std::size_t> boards;
  };
  Frames adjacent;  // ten frames of one take
  for (int n = 0; n < 10; ++n) adjacent.push_back(opening("t1"));
  const std::vector<Case> cases = {
      {"no frames", {}, {}},
      {"nine openings of nine takes", openings(1, 9), {9}},
      {"ten openings", openings(1, 10), {9, 1}},
      {"four first-and-last pairs", pairs(1, 4), {8}},
      {"five pairs", pairs(1, 5), {8, 2}},
      {"seven openings and one pair", joined(openings(1, 7), pairs(8, 1)), {7, 2}},
      {"eight openings and one pair", joined(openings(1, 8), pairs(9, 1)), {8, 2}},
      {"eight openings and a closing frame of another take", joined(openings(1, 8), {closing("x")}), {8, 1}},
      {"ten adjacent frames of one take", adjacent, {10}},
      {"one take's frames apart", {opening("a"), opening("b"), closing("a")}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boards = NativeStoryboardFrameChoice::batches(c.frames);
    EXPECT_EQ(sizes(boards), c.boards);
    Frames flat;
    for (const Frames& board : boards) flat.insert(flat.end(), board.begin(), board.end());
    EXPECT_EQ(flat, c.frames);  // order kept, nothing lost
  }
}

TEST(NativeStoryboardFrameChoice, SeparatedFramesOfOneTakeMayLandOnDifferentBoards) {
  // Eight openings, then a's closing frame apart from a's opening: it is its own group and
  // cannot join a board of eight openings.
  Frames frames = openings(1, 7);
  frames.insert(frames.begin(), opening("a"));
  frames.push_back(closing("a"));
  const auto boards = NativeStoryboardFrameChoice::batches(frames);
  ASSERT_EQ(sizes(boards), (std::vector<std::size_t>{8, 1}));
  EXPECT_EQ(boards[1].front(), closing("a"));
}

TEST(NativeStoryboardFrameChoice, FramesOfTheSelectedTakes) {
  const std::vector<NativeStoryboardTake> takes = {
      take("a", NativeFrameMode::single),
      take("b", NativeFrameMode::firstLast, false, "a"),
      take("c", NativeFrameMode::firstLast, true, "b"),
      take("d", NativeFrameMode::firstLast, true, "c", true),
      take("e", NativeFrameMode::single, true, "d", true),
  };
  const auto aspect = [](const std::string& id) { return id == "b" ? std::string("9:16") : std::string("16:9"); };
  struct Case {
    const char* name;
    std::unordered_set<std::string> selected;
    Frames frames;
  };
  const std::vector<Case> cases = {
      {"no selection", {}, {}},
      {"ids that name no take", {"zz", "yy"}, {}},
      {"a single take", {"a"}, {opening("a")}},
      {"a first-and-last take", {"b"}, {{"b", "9:16", std::nullopt}, {"b", "9:16", std::string("end")}}},
      {"a chained take with its previous take selected",
       {"c", "b"},
       {{"b", "9:16", std::nullopt}, {"b", "9:16", std::string("end")}, closing("c")}},
      {"a chained take selected alone", {"c"}, {opening("c"), closing("c")}},
      {"a chained take whose previous take has a closing keyframe", {"d"}, {closing("d")}},
      {"a chained single take", {"e"}, {opening("e")}},
      {"take order, not selection order, and unknown ids ignored", {"e", "zz", "a"}, {opening("a"), opening("e")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardFrameChoice::frames(takes, c.selected, aspect), c.frames);
  }
}

TEST(NativeStoryboardFrameChoice, JSONFormUsesShotIDAndWritesPositionOnlyWhenPresent) {
  EXPECT_EQ(json(opening("t1")), (json{{"shotID", "t1"}, {"aspect", "16:9"}}));
  EXPECT_EQ(json(closing("t1")), (json{{"shotID", "t1"}, {"aspect", "16:9"}, {"position", "end"}}));
  EXPECT_EQ((json{{"shotID", "t1"}, {"aspect", "9:16"}, {"position", nullptr}}.get<NativeStoryboardFrameChoice>()),
            (NativeStoryboardFrameChoice{"t1", "9:16", std::nullopt}));
  EXPECT_EQ((json{{"shotID", "t1"}, {"aspect", "9:16"}, {"position", "end"}}.get<NativeStoryboardFrameChoice>()),
            (NativeStoryboardFrameChoice{"t1", "9:16", std::string("end")}));
  EXPECT_THROW((json{{"aspect", "16:9"}}.get<NativeStoryboardFrameChoice>()), json::exception);
  EXPECT_THROW((json{{"shotId", "t1"}, {"aspect", "16:9"}}.get<NativeStoryboardFrameChoice>()), json::exception);

  const std::unordered_set<NativeStoryboardFrameChoice> set = {opening("t1"), opening("t1"), closing("t1")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NativeStoryboardRequest, ANewRequestCarriesTheDefaults) {
  const NativeStoryboardRequest request;
  EXPECT_TRUE(request.frames.empty());
  EXPECT_EQ(request.model, "grok-imagine-image-2.0");
  EXPECT_EQ(request.quality, "high");
  EXPECT_EQ(request.fallbackModel, "");
  EXPECT_EQ(request.fallbackQuality, "high");
  EXPECT_EQ(request.approach, "zovod");
  EXPECT_FALSE(request.pg13);
  EXPECT_FALSE(request.styleIDs.has_value());
  EXPECT_FALSE(request.visualStyle.has_value());
  EXPECT_FALSE(request.saveChapterStyle);
  EXPECT_EQ(request.defaultAspect, "16:9");
}

TEST(NativeStoryboardGroup, IdJoinsTheTakesAndNeighboursAreTheUnchangedOnes) {
  const NativeStoryboardGroup group{{"t1", "t2", "t3"}, {"t2"}, {1, 2, 3}, 1};
  EXPECT_EQ(group.id(), "t1,t2,t3");
  EXPECT_EQ(group.neighbourIDs(), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(NativeStoryboardGroup{}.id(), "");

  NativeStoryboardGroup other = group;
  other.boards = 2;
  const std::unordered_set<NativeStoryboardGroup> set = {group, group, other};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NativeStoryboardTake, EqualityAndHashingCoverTheSettableFields) {
  NativeStoryboardTake a = take("t1", NativeFrameMode::firstLast);
  NativeStoryboardTake b = a;
  b.sceneLabel = "Scene 1";
  EXPECT_NE(a, b);
  const std::unordered_set<NativeStoryboardTake> set = {a, a, b};
  EXPECT_EQ(set.size(), 2u);
}

TEST(StoryboardedTakes, OnlyRecordsCutFromABoardWithATextTakeCount) {
  const json keyframes = {
      {{"id", "k1"}, {"shotId", "t1"}, {"storyboardId", "b1"}},
      {{"id", "k2"}, {"shotId", "t2"}},                          // uploaded, not from a board
      {{"id", "k3"}, {"shotId", "t3"}, {"storyboardId", 7}},     // not a text board id
      {{"id", "k4"}, {"storyboardId", "b1"}},                    // no take
      {{"id", "k5"}, {"shotId", 5}, {"storyboardId", "b1"}},     // no text take
      "not a record",
  };
  EXPECT_EQ(storyboardedTakeIDs(keyframes), (std::unordered_set<std::string>{"t1"}));
  EXPECT_TRUE(storyboardedTakeIDs(json()).empty());
}

TEST(NativeStoryboard, AcceptabilityByFrame) {
  using Status = NativeStoryboardFrame::Status;
  auto frame = [](Status status, bool file, bool locked) {
    NativeStoryboardFrame f;
    f.status = status;
    if (file) f.file = std::filesystem::path("/media/k.png");
    f.keyframeLocked = locked;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<NativeStoryboardFrame> frames;
    bool acceptable;
  };
  const std::vector<Case> cases = {
      {"no frames", {}, true},
      {"drafts with pictures", {frame(Status::draft, true, false), frame(Status::selected, true, false)}, true},
      {"a take gone", {frame(Status::draft, true, false), frame(Status::missingTake, true, false)}, false},
      {"a picture gone", {frame(Status::draft, false, false)}, false},
      {"a picture gone of a locked take", {frame(Status::locked, false, true)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeStoryboard board;
    board.frames = c.frames;
    EXPECT_EQ(board.acceptable(), c.acceptable);
  }
}

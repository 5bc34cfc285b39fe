#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StoryboardLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardAccept.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

using namespace vb;
using nlohmann::json;
using test::keyframeVersion;

namespace {

const std::set<std::string> none;

class AcceptStoryboard : public test::StoryboardLibraryTest {
 protected:
  // Four single-framed takes t1..t4, each showing an older version o<n> and drawn on board
  // "board" as b<n>; t5 is not on the board. Every take has one queue entry.
  json chapterDocument() {
    json shots = json::array();
    json keyframes = json::array();
    json frames = json::array();
    json queue = json::array();
    for (int n = 1; n <= 5; ++n) {
      const std::string take = "t" + std::to_string(n);
      const std::string older = "o" + std::to_string(n);
      const std::string drawn = "b" + std::to_string(n);
      shots.push_back({{"id", take},
                       {"number", n},
                       {"title", "Take " + std::to_string(n)},
                       {"role", "NARRATOR"},
                       {"mode", "NARRATION"},
                       {"text", "Line " + std::to_string(n) + "."},
                       {"keyframeId", older},
                       {"reviewed", true},
                       {"videoPrompt", "kept prompt " + take}});
      keyframes.push_back(keyframeVersion(older, take, older + ".png"));
      if (n <= 4) {
        keyframes.push_back(keyframeVersion(drawn, take, drawn + ".png", {{"storyboardId", "board"}}));
        frames.push_back({{"shotId", take}, {"keyframeId", drawn}, {"position", "start"}, {"aspect", "16:9"}});
      }
      queue.push_back({{"shotId", take}, {"job", n}});
    }
    return {{"shots", shots},
            {"keyframes", keyframes},
            {"queue", queue},
            {"storyboards", {{{"id", "older"}, {"frames", json::array()}}, {{"id", "board"}, {"frames", frames}}}}};
  }

  json takeOf(const json& document, const std::string& id) {
    for (const json& take : document["shots"]) {
      if (take["id"] == id) return take;
    }
    return nullptr;
  }
  json boardOf(const json& document, const std::string& id) {
    for (const json& board : document["storyboards"]) {
      if (board["id"] == id) return board;
    }
    return nullptr;
  }
  // The takes' opening selections, t1..t5.
  std::vector<std::string> selections(const json& document) {
    std::vector<std::string> ids;
    for (const json& take : document["shots"]) ids.push_back(take.value("keyframeId", json()).is_string() ? take["keyframeId"].get<std::string>() : "-");
    return ids;
  }
  // The takes that changed between two documents.
  std::vector<std::string> changed(const json& before, const json& after) {
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < before["shots"].size(); ++at) {
      if (before["shots"][at] != after["shots"][at]) ids.push_back(before["shots"][at]["id"]);
    }
    return ids;
  }
};

TEST_F(AcceptStoryboard, EveryFrameBecomesItsTakesKeyframe) {
  store(chapterDocument());
  EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", std::nullopt, false), 4);

  const json after = stored();
  EXPECT_EQ(selections(after), (std::vector<std::string>{"b1", "b2", "b3", "b4", "o5"}));
  for (const char* take : {"t1", "t2", "t3", "t4"}) {
    SCOPED_TRACE(take);
    EXPECT_EQ(takeOf(after, take)["reviewed"], false);
    EXPECT_EQ(takeOf(after, take)["videoPrompt"], std::string("kept prompt ") + take);
  }
  EXPECT_EQ(takeOf(after, "t5")["reviewed"], true);
  EXPECT_EQ(after["queue"], (json{{{"shotId", "t5"}, {"job", 5}}}));
  const json accepted = boardOf(after, "board")["acceptedAt"];
  ASSERT_TRUE(accepted.is_string());
  EXPECT_TRUE(platform::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").matchesWhole(accepted.get<std::string>()));
  EXPECT_FALSE(boardOf(after, "older").contains("acceptedAt"));

  // The screen now shows the board accepted, with every frame selected.
  const NativeStoryboardState state = storyboardState(engine(), chapter);
  ASSERT_EQ(state.boards.front().id, "board");
  EXPECT_TRUE(state.boards.front().accepted);
  for (const auto& frame : state.boards.front().frames) EXPECT_EQ(frame.status, NativeStoryboardFrame::Status::selected);

  // Again, later: the same selections and a later time.
  library.clock += 90;
  EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", std::nullopt, false), 4);
  const json again = stored();
  EXPECT_EQ(selections(again), selections(after));
  EXPECT_GT(boardOf(again, "board")["acceptedAt"].get<std::string>(), accepted.get<std::string>());
}

TEST_F(AcceptStoryboard, LocksAndChoicesDecideWhichTakesChange) {
  struct Case {
    const char* name;
    std::function<void(json&)> prepare;
    std::optional<std::set<std::string>> only;
    std::int64_t count;
    std::vector<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"one keyframe-locked take", [](json& d) { d["shots"][1]["keyframeLocked"] = true; }, std::nullopt, 3, {"t1", "t3", "t4"}},
      {"one render-locked take", [](json& d) { d["shots"][2]["renderLocked"] = true; }, std::nullopt, 3, {"t1", "t2", "t4"}},
      {"every take locked",
       [](json& d) {
         for (int n = 0; n < 4; ++n) d["shots"][n][n % 2 ? "keyframeLocked" : "renderLocked"] = true;
       },
       std::nullopt, 0, {}},
      {"an empty choice", [](json&) {}, none, 0, {}},
      {"the board's own choice", [](json& d) { d["storyboards"][1]["acceptTakeIds"] = {"t2"}; }, std::nullopt, 1, {"t2"}},
      {"a caller's choice over the board's", [](json& d) { d["storyboards"][1]["acceptTakeIds"] = {"t2"}; },
       std::set<std::string>{"t3"}, 1, {"t3"}},
      {"a board's choice that is not a list of texts", [](json& d) { d["storyboards"][1]["acceptTakeIds"] = {"t2", 3}; },
       std::nullopt, 4, {"t1", "t2", "t3", "t4"}},
      {"a choice naming takes off the board", [](json&) {}, std::set<std::string>{"t5", "t1"}, 1, {"t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapterDocument();
    c.prepare(document);
    store(document);
    const json before = stored();
    EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", c.only, false), c.count);
    const json after = stored();
    EXPECT_EQ(changed(before, after), c.changed);
    EXPECT_TRUE(boardOf(after, "board")["acceptedAt"].is_string());
    // Only the queue entries of changed takes are gone.
    std::vector<std::string> queued;
    for (const json& entry : after["queue"]) queued.push_back(entry["shotId"]);
    std::vector<std::string> expected;
    for (const char* take : {"t1", "t2", "t3", "t4", "t5"}) {
      if (std::find(c.changed.begin(), c.changed.end(), take) == c.changed.end()) expected.push_back(take);
    }
    EXPECT_EQ(queued, expected);
  }
}

TEST_F(AcceptStoryboard, LimitingRecordsTheTakesALaterAcceptMayChange) {
  store(chapterDocument());
  limitAccept(engine(), chapter, "board", {"t4", "t2"});
  EXPECT_EQ(boardOf(stored(), "board")["acceptTakeIds"], (json{"t4", "t2"}));
  EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", std::nullopt, false), 2);
  EXPECT_EQ(selections(stored()), (std::vector<std::string>{"o1", "b2", "o3", "b4", "o5"}));

  const auto before = library.collections();
  limitAccept(engine(), chapter, "gone", {"t1"});
  EXPECT_EQ(library.collections(), before);
}

TEST_F(AcceptStoryboard, RefusalsLeaveTheChapterUnchanged) {
  struct Case {
    const char* name;
    std::function<void(json&)> prepare;
    std::string board;
    std::string message;
  };
  const char* const olderScript = "This storyboard belongs to an older script. Generate a new board.";
  const char* const missing = "A storyboard frame is missing. Regenerate this group before accepting.";
  const std::vector<Case> cases = {
      {"a frame of a deleted take", [](json& d) { d["shots"].erase(3); }, "board", olderScript},
      {"a deleted take's frame after a locked take's",
       [](json& d) {
         d["shots"][0]["keyframeLocked"] = true;
         d["storyboards"][1]["frames"][3]["shotId"] = "t9";
       },
       "board", olderScript},
      {"a frame without a keyframe id among good ones", [](json& d) { d["storyboards"][1]["frames"][2].erase("keyframeId"); },
       "board", missing},
      {"a frame whose version is gone", [](json& d) { d["storyboards"][1]["frames"][3]["keyframeId"] = "deleted"; }, "board",
       missing},
      {"a version made for another take", [](json& d) { d["storyboards"][1]["frames"][1]["keyframeId"] = "b1"; }, "board",
       missing},
      {"an unknown board", [](json&) {}, "nowhere", "Storyboard not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapterDocument();
    c.prepare(document);
    store(document);
    const auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { acceptStoryboard(engine(), chapter, c.board, std::nullopt, true); }), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(AcceptStoryboard, AFrameMissingForALockedTakeIsSkipped) {
  json document = chapterDocument();
  document["storyboards"][1]["frames"][2].erase("keyframeId");
  document["shots"][2]["keyframeLocked"] = true;
  store(document);
  EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", std::nullopt, false), 3);
  EXPECT_EQ(selections(stored()), (std::vector<std::string>{"b1", "b2", "o3", "b4", "o5"}));
}

TEST_F(AcceptStoryboard, AClosingFramePinsTheOpeningTheTakeShowed) {
  json document = chapterDocument();
  json& take = document["shots"][0];
  take.erase("keyframeId");
  take["frameMode"] = "firstLast";
  document["keyframes"].push_back(keyframeVersion("A", "t1", "a.png"));
  document["keyframes"].push_back(keyframeVersion("B", "t1", "b.png"));
  document["keyframes"].push_back(keyframeVersion("E", "t1", "e.png", {{"position", "end"}, {"storyboardId", "closing"}}));
  document["storyboards"].push_back({{"id", "closing"}, {"frames", {{{"shotId", "t1"}, {"keyframeId", "E"}, {"position", "end"}}}}});
  store(document);

  EXPECT_EQ(acceptStoryboard(engine(), chapter, "closing", std::nullopt, false), 1);
  const json after = takeOf(stored(), "t1");
  EXPECT_EQ(after["keyframeId"], "B");
  EXPECT_EQ(after["endKeyframeId"], "E");
  EXPECT_EQ(after["reviewed"], false);
}

TEST_F(AcceptStoryboard, RefreshingPromptsRebuildsThoseOfTheChangedTakes) {
  json document = chapterDocument();
  document["shots"][1]["keyframeLocked"] = true;
  store(document);
  EXPECT_EQ(acceptStoryboard(engine(), chapter, "board", std::nullopt, true), 3);
  const json after = stored();
  for (const char* id : {"t1", "t3", "t4"}) {
    SCOPED_TRACE(id);
    const json take = takeOf(after, id);
    EXPECT_EQ(take["videoPrompt"], NativeScriptPlan::refreshedPrompt(after, take));
    EXPECT_NE(take["videoPrompt"], std::string("kept prompt ") + id);
  }
  EXPECT_EQ(takeOf(after, "t2")["videoPrompt"], "kept prompt t2");
  EXPECT_EQ(takeOf(after, "t5")["videoPrompt"], "kept prompt t5");
}

}  // namespace

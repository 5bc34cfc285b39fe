#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/SubjectLinks.hpp"

using namespace vb;
using nlohmann::json;

TEST(KeyframeStale, FollowsTheKeyframesRecordedAtTheSwap) {
  const json frames = json::array({
      {{"id", "O1"}, {"shotId", "t"}},
      {{"id", "O2"}, {"shotId", "t"}},
      {{"id", "E1"}, {"shotId", "t"}, {"position", "end"}},
      {{"id", "E2"}, {"shotId", "t"}, {"position", "end"}},
      {{"shotId", "u"}},
  });
  auto change = [](json opening, json closing) {
    return json{{"keyframeId", opening}, {"endKeyframeId", closing}, {"at", "2026-12-17T10:00:00Z"}};
  };
  struct Case {
    const char* name;
    json take;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"no subject change, no keyframe", {{"id", "t"}, {"keyframeId", nullptr}}, false},
      {"a subject change that is not a record", {{"id", "t"}, {"keyframeId", nullptr}, {"subjectChange", "x"}}, false},
      {"no opening keyframe", {{"id", "t"}, {"keyframeId", nullptr}, {"subjectChange", change("O1", nullptr)}}, true},
      {"opening keyframe gone", {{"id", "t"}, {"keyframeId", "O9"}, {"subjectChange", change(nullptr, nullptr)}}, true},
      {"opening keyframe without an id", {{"id", "u"}, {"subjectChange", change(nullptr, nullptr)}}, true},
      {"opening keyframe still the recorded one", {{"id", "t"}, {"keyframeId", "O1"}, {"subjectChange", change("O1", nullptr)}}, true},
      {"opening keyframe by default (newest) still the recorded one", {{"id", "t"}, {"subjectChange", change("O2", nullptr)}}, true},
      {"opening replaced, no closing keyframe", {{"id", "t"}, {"keyframeId", "O2"}, {"subjectChange", change("O1", nullptr)}}, false},
      {"opening replaced, closing still recorded",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E1"}, {"subjectChange", change("O1", "E1")}}, true},
      {"both replaced",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E2"}, {"subjectChange", change("O1", "E1")}}, false},
      {"a null in the record never equals a current id",
       {{"id", "t"}, {"keyframeId", "O1"}, {"endKeyframeId", "E1"}, {"subjectChange", change(nullptr, nullptr)}}, false},
      {"a recorded closing keyframe the take no longer names",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E9"}, {"subjectChange", change("O1", "E9")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyframeStale(c.take, frames), c.stale);
  }
  EXPECT_FALSE(keyframeStale(json("not a take"), frames));
  EXPECT_TRUE(keyframeStale({{"id", "t"}, {"subjectChange", change("O1", nullptr)}}, json::object()))
      << "no keyframe list: no opening keyframe";
}

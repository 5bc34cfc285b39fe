/*
 * Checks which render primaryRender picks for a take from the chapter's renderJobs. The function
 * gets a chapter and a take and answers with a pointer to a job, or null. A table of cases runs
 * over one shared job list, and a shorter test covers the plain choice between two finished
 * renders.
 */
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vb;
using nlohmann::json;

TEST(PrimaryRender, ThePinnedFinishedRenderElseTheLast) {
  // Order matters here: b stands after a and after the render without an id, so a fallback to the
  // last finished render of t1 must give b.mp4. The failed job and the one without a file come
  // later still and must be passed over.
  const json jobs = json::array({
      {{"id", "a"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "a.mp4"}},
      {{"shotId", "t1"}, {"status", "completed"}, {"file", "anonymous.mp4"}},
      {{"id", "b"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "b.mp4"}},
      {{"id", "failed"}, {"shotId", "t1"}, {"status", "failed"}, {"file", "f.mp4"}},
      {{"id", "nofile"}, {"shotId", "t1"}, {"status", "completed"}},
      {{"id", "other"}, {"shotId", "t2"}, {"status", "completed"}, {"file", "o.mp4"}},
      {{"id", "loose"}, {"status", "completed"}, {"file", "loose.mp4"}},
      "not a job",
  });
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"a pin to no render: the last finished one", {{"id", "t1"}, {"primaryRenderId", "zzz"}}, "b.mp4"},
      {"pinned to the earlier", {{"id", "t1"}, {"primaryRenderId", "a"}}, "a.mp4"},
      {"a pin to a failed render", {{"id", "t1"}, {"primaryRenderId", "failed"}}, "b.mp4"},
      {"a pin to a render without a file", {{"id", "t1"}, {"primaryRenderId", "nofile"}}, "b.mp4"},
      {"without a pin, a render without an id counts as pinned", {{"id", "t1"}}, "anonymous.mp4"},
      {"another take's render", {{"id", "t2"}}, "o.mp4"},
      {"a take without an id finds renders without a take", {{"primaryRenderId", "loose"}}, "loose.mp4"},
      {"no render", {{"id", "t3"}}, std::nullopt},
  };
  const json chapter = {{"renderJobs", jobs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null result leaves file empty, so the take without renders is compared like the rest.
    const json* render = primaryRender(chapter, c.take);
    std::optional<std::string> file;
    if (render) file = (*render)["file"].get<std::string>();
    EXPECT_EQ(file, c.file);
  }
  const json none;
  const json notAList = {{"renderJobs", "none"}};
  EXPECT_EQ(primaryRender(none, {{"id", "t1"}}), nullptr);
  EXPECT_EQ(primaryRender(notAList, {{"id", "t1"}}), nullptr);
}

TEST(PrimaryRender, TwoFinishedRendersShowTheLaterUnlessTheEarlierIsChosen) {
  const json chapter = {{"renderJobs", json::array({{{"id", "a"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "a.mp4"}},
                                                    {{"id", "b"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "b.mp4"}}})}};
  // Both jobs have ids here, so a missing pin matches neither and the last one wins.
  EXPECT_EQ((*primaryRender(chapter, {{"id", "t1"}}))["id"], "b");
  EXPECT_EQ((*primaryRender(chapter, {{"id", "t1"}, {"primaryRenderId", "a"}}))["id"], "a");
}

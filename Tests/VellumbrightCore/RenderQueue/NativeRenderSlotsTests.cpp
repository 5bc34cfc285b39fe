/*
 * Checks the rules that decide where a render job may run and when. Two predicates come first,
 * whether a job is active and whether it holds a slot; the later tests count held slots per
 * server, choose candidate servers and space out browser submissions. Jobs are bare JSON documents
 * with just the keys a rule reads, and worker state is filled in by hand, so no server or thread
 * is involved. Times are small plain numbers passed in as arguments, which lets the tests hit the
 * exact moment a hold ends.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;

// The address is derived from the id, so servers with different ids have different addresses. The
// occupancy test needs this to match an older job by its endpoint.
vb::NativeRenderServer server(const std::string& id, const std::string& group = "", bool enabled = true) {
  vb::NativeRenderServer made;
  made.id = id;
  made.name = id;
  made.group = group;
  made.address = "http://" + id + ".local:8189";
  made.enabled = enabled;
  return made;
}

// Keeps the order of the servers, so comparing the result checks their order as well as their
// membership.
std::vector<std::string> ids(const std::vector<vb::NativeRenderServer>& servers) {
  std::vector<std::string> found;
  for (const auto& s : servers) found.push_back(s.id);
  return found;
}

TEST(RenderSlots, ActiveJobsAreNeitherArchivedHaltedNorTerminal) {
  struct Case {
    json job;
    bool active;
  };
  // For archivedAt and haltedAt the key alone decides: null and 0 make a job inactive just as a
  // real time would. A missing status or one that isn't text leaves the job active.
  for (const Case& c : std::vector<Case>{{json::object(), true},
                                         {{{"status", "running"}}, true},
                                         {{{"status", 3}}, true},
                                         {{{"status", "completed"}}, false},
                                         {{{"archivedAt", nullptr}}, false},
                                         {{{"haltedAt", 0}, {"status", "waiting"}}, false}}) {
    SCOPED_TRACE(c.job.dump());
    EXPECT_EQ(vb::isActive(c.job), c.active);
  }
}

TEST(RenderSlots, WhichJobsHoldASlot) {
  vb::RenderWorkers workers;
  workers.working.insert("w2");
  // An empty future with no task behind it. The entry's key is what counts, and the check must not
  // wait on the future.
  workers.tasks["w1"] = std::shared_future<void>();
  struct Case {
    json job;
    bool occupied;
  };
  // An unknown submission holds its slot if a clientRef or promptId shows it may have reached a
  // server, even when halted. A waiting job holds one if a worker or task has its id, or if it has
  // a clientRef, even an empty one.
  for (const Case& c : std::vector<Case>{
           {{{"_id", "u"}, {"status", "submission_unknown"}, {"clientRef", "r"}}, true},
           {{{"_id", "u"}, {"status", "submission_unknown"}, {"promptId", "p"}, {"haltedAt", 1}}, true},
           {{{"_id", "u"}, {"status", "submission_unknown"}}, false},
           {{{"_id", "t"}, {"status", "terminal_unknown"}}, false},
           {{{"_id", "q"}, {"status", "queued"}}, true},
           {{{"_id", "q"}, {"status", "queued"}, {"archivedAt", 1}}, false},
           {{{"_id", "f"}, {"status", "failed"}, {"promptId", "p"}}, false},
           {{{"_id", "w0"}, {"status", "waiting"}}, false},
           {{{"_id", "w0"}}, false},  // no status reads as waiting
           {{{"_id", "w1"}, {"status", "waiting"}}, true},
           {{{"_id", "w2"}, {"status", "waiting"}}, true},
           {{{"_id", "w3"}, {"status", "waiting"}, {"clientRef", ""}}, true},
       }) {
    SCOPED_TRACE(c.job.dump());
    EXPECT_EQ(vb::occupied(workers, c.job), c.occupied);
  }
}

TEST(RenderSlots, OccupancyCountsRenderJobsByServerAndOlderJobsByServerOrAddress) {
  vb::RenderWorkers workers;
  const auto b1 = server("b1");
  std::vector<json> jobs = {{{"_id", "a"}, {"serverID", "b1"}, {"status", "running"}},
                            {{"_id", "b"}, {"serverID", "b1"}, {"status", "submission_unknown"}, {"clientRef", "r"}},
                            {{"_id", "c"}, {"serverID", "b1"}, {"status", "submission_unknown"}},
                            {{"_id", "d"}, {"serverID", "b2"}, {"status", "running"}},
                            {{"_id", "e"}, {"target", "server:b1"}, {"status", "running"}}};
  std::vector<json> legacy = {{{"kind", "video"}, {"endpoint", b1.address}}, {{"kind", "video"}, {"serverID", "b1"}},
                              {{"kind", "video"}, {"serverID", "b2"}}};
  // Two render jobs count, a and b. Job c has no reference, d is on another server and e merely
  // targets b1 without a serverID. Two older jobs count as well, one by address and one by
  // serverID.
  EXPECT_EQ(vb::occupancy(workers, jobs, legacy, b1), 4);
}

TEST(RenderSlots, CandidatesFollowTargetHoldsAndAvoidance) {
  vb::NativeRenderConfiguration configuration;
  configuration.servers = {server("b1", "G"), server("b2", "G"), server("b3", "H", false)};
  configuration.falEnabled = true;
  configuration.falRenderEnabled = true;
  vb::RenderWorkers workers;
  // The hold ends at exactly 1000: b2 is left out at 999 and back at 1000.
  workers.unavailable["b2"] = 1'000;
  const json group = {{"target", "group:G"}};
  EXPECT_EQ(ids(vb::candidates(workers, group, configuration, 999)), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(ids(vb::candidates(workers, group, configuration, 1'000)), (std::vector<std::string>{"b1", "b2"}));
  // Naming a disabled server directly doesn't bring it back, so the job has no candidate.
  EXPECT_TRUE(vb::candidates(workers, {{"target", "server:b3"}}, configuration, 1'000).empty());

  // Avoidance is a preference: an only candidate stays.
  json avoiding = {{"target", "server:b1"}, {"avoidServerID", "b1"}, {"avoidUntil", 2'000}};
  EXPECT_EQ(ids(vb::candidates(workers, avoiding, configuration, 1'500)), (std::vector<std::string>{"b1"}));
  // With a group as target there is an alternative, so b1 now gives way to b2 until the avoidance
  // ends at 2000.
  avoiding["target"] = "group:G";
  EXPECT_EQ(ids(vb::candidates(workers, avoiding, configuration, 1'500)), (std::vector<std::string>{"b2"}));
  EXPECT_EQ(ids(vb::candidates(workers, avoiding, configuration, 2'000)), (std::vector<std::string>{"b1", "b2"}));

  // Any server means any server of the plan's own provider, never a paid service for a bridge plan.
  const json bridge = {{"target", "server:b1"}, {"allowAnyServer", true}, {"plan", {{"workflow", "t2v"}}}};
  EXPECT_EQ(ids(vb::candidates(workers, bridge, configuration, 1'500)), (std::vector<std::string>{"b1", "b2"}));
  const json fal = {{"target", "server:fal"}, {"allowAnyServer", true}, {"plan", {{"provider", "fal"}}}};
  // The reverse holds too: the enabled bridges aren't offered to a fal plan.
  EXPECT_EQ(ids(vb::candidates(workers, fal, configuration, 1'500)), (std::vector<std::string>{"fal"}));
}

TEST(RenderSlots, BrowserSubmissionsAreSpacedBySixtySeconds) {
  const json browser = {{"model", "dezezeriv/seedance-2-5-safari"}, {"omniRoute", "studio-seedance-2-5"}};
  // The latest browser submission counts, 1030 + 60 = 1090. The other model's submission at 1080
  // would give 1140 if it were included, and the last job has no submission time to count from.
  std::vector<json> jobs = {{{"plan", browser}, {"submittedAt", 1'000}},
                            {{"plan", browser}, {"submittedAt", 1'030}},
                            {{"plan", {{"model", "fal-ai/kling"}}}, {"submittedAt", 1'080}},
                            {{"plan", browser}}};
  EXPECT_EQ(vb::NativeRenderQueue::omniBrowserNextSubmission(jobs, 1'050), 1'090);
  // The wait is over at exactly 1090, and the result is then empty instead of a time that has
  // already come.
  EXPECT_FALSE(vb::NativeRenderQueue::omniBrowserNextSubmission(jobs, 1'090));
  EXPECT_FALSE(vb::NativeRenderQueue::omniBrowserNextSubmission({}, 0));
}

}  // namespace

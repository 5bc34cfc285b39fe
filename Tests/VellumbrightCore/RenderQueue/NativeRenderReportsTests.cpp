/*
 * Checks the numbers reported about the render queue: its speed, the state of each take and the
 * overall status. The first two groups call pure functions on hand-built job documents with a
 * fixed time, so each expected value can be worked out by hand. The last group stores jobs in a
 * test library and asks the engine's reports, which adds the stored settings, the server
 * configuration and the worker state. One calculation runs through all of them: completions
 * divided by busy time give an hourly rate, and the jobs still to be done divided by that rate
 * give the estimates.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"

namespace {

using nlohmann::json;
using vb::NativeQueueSpeed;
using vb::NativeTakeRenderState;
using Phase = vb::NativeTakeRenderState::Phase;

// Times are in seconds. A fixed time keeps the expected values independent of the real clock, and
// the cases are written as offsets from it.
constexpr double now = 1'800'000'000.0;
constexpr double hour = 3600;
const std::string chapter = "chapter-1";

// A job of `chapter` for `take` in `status`; the other fields are added by each case.
json job(const std::string& id, const std::string& status, const std::string& take = "", json extra = json::object()) {
  // The fields in extra are merged last, so they win over the defaults set here. An empty take
  // gives each job a take of its own, named after its id.
  json document = {{"_id", id}, {"kind", "render"}, {"chapter", chapter}, {"status", status}};
  document["take"] = take.empty() ? "take-" + id : take;
  document.update(extra);
  return document;
}

// Without a file the job still has a start and an end, which lets a case separate busy time from
// counted completions.
json completedJob(const std::string& id, double submitted, double completed, bool withFile = true) {
  json extra = {{"submittedAt", submitted}, {"completedAt", completed}};
  if (withFile) extra["file"] = "render-" + id + ".mp4";
  return job(id, "completed", "", extra);
}

// Carries both clientRef and promptId, as a job that has been sent to a server.
json runningJob(const std::string& id, double submitted, const std::string& take = "") {
  return job(id, "running", take, {{"submittedAt", submitted}, {"clientRef", id}, {"promptId", "p-" + id}});
}

// Has neither clientRef nor promptId, so it counts as not yet sent. The creation time decides its
// place in the line.
json waitingJob(const std::string& id, double created, const std::string& take = "") {
  return job(id, "waiting", take, {{"createdAt", created}});
}

// ---- speed ----

TEST(RenderQueueSpeed, MeasuresCompletionsPerHourOfBusyTime) {
  // One job has run for 1.5 hours; three others completed inside that time.
  std::vector<json> jobs = {runningJob("r", now - 1.5 * hour),
                            completedJob("c1", now - 1.5 * hour, now - hour),
                            completedJob("c2", now - hour, now - 0.5 * hour),
                            completedJob("c3", now - 0.75 * hour, now - 0.25 * hour)};
  // The waiting jobs add to what remains but not to the busy time.
  for (int n = 0; n < 4; ++n) jobs.push_back(waitingJob("w" + std::to_string(n), now - 10));

  // The four intervals overlap and cover 1.5 hours together, so three completions give 2 an hour.
  // One running and four waiting jobs remain: 5 / 2 = 2.5 hours, or 9000 seconds.
  const NativeQueueSpeed speed = vb::NativeRenderQueue::speed(jobs, now, false, std::nullopt);

  ASSERT_TRUE(speed.perHour);
  EXPECT_DOUBLE_EQ(*speed.perHour, 2);
  EXPECT_EQ(speed.completed, 3);
  EXPECT_EQ(speed.remaining, 5);
  ASSERT_TRUE(speed.remainingSeconds);
  EXPECT_DOUBLE_EQ(*speed.remainingSeconds, 9000);
  EXPECT_EQ(speed.estimatedCompletion, now + 9000);
  EXPECT_EQ(speed.resetAt, std::nullopt);
}

// With nothing left to do, the completion time is now even though no rate is known, and even while
// the queue is halted.
TEST(RenderQueueSpeed, AnEmptyQueueIsDoneNow) {
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted);
    const NativeQueueSpeed speed = vb::NativeRenderQueue::speed({}, now, halted, std::nullopt);
    EXPECT_EQ(speed, (NativeQueueSpeed{std::nullopt, 0, 0.0, 0, now, std::nullopt}));
  }
}

TEST(RenderQueueSpeed, CountsOnlyBusyTimeInsideTheWindow) {
  struct Case {
    const char* name;
    std::vector<json> jobs;
    std::optional<double> resetAt;
    bool halted;
    std::optional<double> perHour;
    std::int64_t completed;
    std::optional<double> remainingSeconds;
  };
  // The window reaches back 24 hours, or to the reset if that is later, and intervals are cut to
  // it. A job running for 30 hours thus counts 24, and one completion gives a rate of 1/24. With a
  // reset 1.25 hours ago, a render from 1.5 to 1 hour ago counts a quarter of an hour, so the rate
  // is 4 and one waiting job needs 15 minutes.
  const std::vector<Case> cases = {
      {"a completion 25 hours old counts nowhere",
       {completedJob("old", now - 26 * hour, now - 25 * hour)}, std::nullopt, false, std::nullopt, 0, 0.0},
      {"a job submitted before the window adds time from the window start only",
       {runningJob("long", now - 30 * hour), completedJob("c", now - hour, now - 0.5 * hour)},
       std::nullopt, false, 1.0 / 24, 1, 24 * hour},
      {"two jobs in the same hour add it once",
       {completedJob("a", now - hour, now - 0.5 * hour), completedJob("b", now - hour, now - 0.5 * hour)},
       std::nullopt, false, 4.0, 2, 0.0},
      {"a completion without a file is busy time but no completion",
       {completedJob("a", now - hour, now - 0.5 * hour), completedJob("b", now - 1.5 * hour, now - hour, false)},
       std::nullopt, false, 1.0, 1, 0.0},
      {"a reset starts the window",
       {completedJob("before", now - 3 * hour, now - 2 * hour), completedJob("after", now - 1.5 * hour, now - hour),
        waitingJob("w", now)},
       now - 1.25 * hour, false, 4.0, 1, hour / 4},
      {"a reset in the future leaves nothing counted",
       {completedJob("a", now - hour, now - 0.5 * hour), waitingJob("w", now)}, now + 100, false, std::nullopt, 0,
       std::nullopt},
      {"halted with jobs left has no estimate",
       {completedJob("a", now - hour, now - 0.5 * hour), waitingJob("w", now)}, std::nullopt, true, 2.0, 1,
       std::nullopt},
      {"an archived job adds no time",
       {completedJob("a", now - hour, now - 0.5 * hour),
        job("gone", "running", "", {{"submittedAt", now - 10 * hour}, {"archivedAt", now - hour}})},
       std::nullopt, false, 2.0, 1, 0.0},
      {"a halted job still waits to be done",
       {completedJob("a", now - hour, now - 0.5 * hour),
        job("h", "waiting", "", {{"haltedAt", now - 60}, {"createdAt", now - 120}})},
       std::nullopt, false, 2.0, 1, hour / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeQueueSpeed speed = vb::NativeRenderQueue::speed(c.jobs, now, c.halted, c.resetAt);
    // Presence is compared first because the values are read through the optional afterwards. A
    // failure here ends the whole test, including the cases that follow.
    ASSERT_EQ(speed.perHour.has_value(), c.perHour.has_value());
    if (c.perHour) {
      EXPECT_NEAR(*speed.perHour, *c.perHour, 1e-9);
    }
    EXPECT_EQ(speed.completed, c.completed);
    ASSERT_EQ(speed.remainingSeconds.has_value(), c.remainingSeconds.has_value());
    if (c.remainingSeconds) {
      EXPECT_NEAR(*speed.remainingSeconds, *c.remainingSeconds, 1e-6);
      ASSERT_TRUE(speed.estimatedCompletion);
      EXPECT_NEAR(*speed.estimatedCompletion, now + *c.remainingSeconds, 1e-6);
    } else {
      // No remaining time must also mean no completion time; the two are present or absent
      // together.
      EXPECT_FALSE(speed.estimatedCompletion);
    }
    EXPECT_EQ(speed.resetAt, c.resetAt);
  }
}

// ---- take states ----

class TakeStates : public ::testing::Test {
 protected:
  // Two jobs in flight since half an hour ago, and two renders that took 15 minutes each and
  // completed inside that time: four renders an hour.
  std::vector<json> jobs = {runningJob("f1", now - 0.5 * hour, "take-f1"), runningJob("f2", now - 0.5 * hour, "take-f2"),
                            completedJob("c1", now - 0.5 * hour, now - 0.25 * hour),
                            completedJob("c2", now - 0.5 * hour, now - 0.25 * hour)};

  // Reads the jobs at the time of the call, so a test has to add its own before calling it.
  std::map<std::string, NativeTakeRenderState> states(bool halted = false) {
    return vb::NativeRenderQueue::takeStates(jobs, chapter, now, halted, std::nullopt);
  }
};

TEST_F(TakeStates, AQueuedTakeKnowsItsPlaceAndWhenItShouldBeDone) {
  // The store returns C first; the line goes by creation time.
  jobs.push_back(waitingJob("C", now - 10, "take-C"));
  jobs.push_back(waitingJob("A", now - 30, "take-A"));
  jobs.push_back(waitingJob("B", now - 20, "take-B"));

  const auto found = states();

  ASSERT_TRUE(found.contains("take-B"));
  // Two jobs in flight plus second place in the line make four renders to finish, at four an hour:
  // one hour from now.
  EXPECT_EQ(found.at("take-B"), (NativeTakeRenderState{Phase::queued, 2, now + hour, false, {"B"}}));
  EXPECT_EQ(found.at("take-A").position, 1);
  EXPECT_EQ(found.at("take-C").position, 3);
  // In flight for 30 minutes against a mean of 15: never sooner than 30 seconds from now.
  EXPECT_EQ(found.at("take-f1"), (NativeTakeRenderState{Phase::rendering, std::nullopt, now + 30, false, {"f1"}}));
  // The three waiting takes and the two in flight. The completed jobs give their takes no state.
  EXPECT_EQ(found.size(), 5u);
}

TEST_F(TakeStates, AnInFlightEstimateIsTheStartPlusTheMeanRenderTime) {
  jobs.push_back(job("fresh", "finishing", "", {{"submittedAt", now - 60}, {"promptId", "p"}}));
  jobs.push_back(job("made", "running", "", {{"createdAt", now - 120}, {"clientRef", "r"}}));
  const auto found = states();
  EXPECT_EQ(found.at("take-fresh"),
            (NativeTakeRenderState{Phase::finishing, std::nullopt, now - 60 + 0.25 * hour, false, {"fresh"}}));
  EXPECT_EQ(found.at("take-made").estimatedCompletion, now - 120 + 0.25 * hour) << "no submission: from creation";
}

TEST_F(TakeStates, AWaitingJobThatMayHaveBeenSentIsRenderingAndAhead) {
  jobs.push_back(waitingJob("A", now - 30, "take-A"));
  jobs.push_back(waitingJob("B", now - 20, "take-B"));
  // The status still says waiting, but the clientRef means a submission may have gone out. The job
  // therefore leaves the line, although it is older than A and B.
  jobs.push_back(job("sent", "waiting", "", {{"createdAt", now - 40}, {"clientRef", "r-sent"}}));

  const auto found = states();

  EXPECT_EQ(found.at("take-sent").phase, Phase::rendering);
  EXPECT_EQ(found.at("take-sent").position, std::nullopt);
  EXPECT_EQ(found.at("take-B").position, 2);
  // Three jobs ahead in flight now: (2 + 3) / 4 hours.
  EXPECT_EQ(found.at("take-B").estimatedCompletion, now + 1.25 * hour);
}

TEST_F(TakeStates, ATakeWithSeveralJobsShowsTheOneThatSaysMost) {
  // The waiting job is stored first on purpose: the running one must win by its phase and not by
  // its place in the list.
  jobs.push_back(waitingJob("W", now - 30, "take-X"));
  jobs.push_back(runningJob("R", now - 60, "take-X"));
  // Two waiting jobs: the first the store returned decides, though the other stands earlier.
  jobs.push_back(waitingJob("late", now - 5, "take-Y"));
  jobs.push_back(waitingJob("early", now - 50, "take-Y"));
  // Finishing does not win over rendering.
  jobs.push_back(runningJob("R2", now - 60, "take-Z"));
  jobs.push_back(job("F2", "finishing", "take-Z", {{"submittedAt", now - 60}}));

  const auto found = states();

  EXPECT_EQ(found.at("take-X").phase, Phase::rendering);
  EXPECT_EQ(found.at("take-X").position, std::nullopt);
  // The ids cover both active jobs of the take, in stored order, not only the job that decided the
  // phase.
  EXPECT_EQ(found.at("take-X").jobIDs, (std::vector<std::string>{"W", "R"}));
  // Sorted by creation, the line is early at 50 seconds ago, W at 30 and late at 5. The take
  // reports late because that job is stored first, so its position is 3 and not 1.
  EXPECT_EQ(found.at("take-Y").position, 3) << "early 1, W 2, late 3";
  EXPECT_EQ(found.at("take-Y").jobIDs, (std::vector<std::string>{"late", "early"}));
  EXPECT_EQ(found.at("take-Z").phase, Phase::rendering);
}

TEST_F(TakeStates, HaltedStatesCarryTheFlagAndNoEstimate) {
  jobs.push_back(waitingJob("A", now - 30, "take-A"));
  const auto found = states(true);
  // The loop covers the two jobs in flight as well: a halt removes their estimates too, not just
  // those of waiting takes.
  for (const auto& [take, state] : found) {
    SCOPED_TRACE(take);
    EXPECT_TRUE(state.halted);
    EXPECT_EQ(state.estimatedCompletion, std::nullopt);
  }
  // The place in the line is still known during a halt.
  EXPECT_EQ(found.at("take-A").position, 1);
}

TEST_F(TakeStates, OtherChaptersStandInTheSameLine) {
  // Uses the same take name in another chapter, so the test would notice if jobs were matched by
  // take alone.
  json elsewhere = waitingJob("other", now - 100, "take-A");
  elsewhere["chapter"] = "chapter-2";
  jobs.push_back(elsewhere);
  jobs.push_back(waitingJob("A", now - 30, "take-A"));

  const auto found = states();

  // The older job of the other chapter stands ahead, because all chapters share one line.
  EXPECT_EQ(found.at("take-A").position, 2);
  EXPECT_EQ(found.at("take-A").jobIDs, std::vector<std::string>{"A"}) << "only this chapter's jobs";
}

TEST_F(TakeStates, OnlyActiveJobsGiveATakeAState) {
  jobs.push_back(job("halted", "waiting", "take-H", {{"haltedAt", now - 5}, {"createdAt", now - 50}}));
  jobs.push_back(job("archived", "running", "take-R", {{"archivedAt", now - 5}, {"submittedAt", now - 50}}));
  jobs.push_back(job("done", "cancelled", "take-D"));
  jobs.push_back(job("nameless", "waiting", "take-N", {{"createdAt", now - 5}}));
  // The job helper fills in a take when none is given, so the key has to be removed afterwards.
  jobs.back().erase("take");

  const auto found = states();

  EXPECT_FALSE(found.contains("take-H"));
  EXPECT_FALSE(found.contains("take-R"));
  EXPECT_FALSE(found.contains("take-D"));
  EXPECT_EQ(found.size(), 2u) << "the two jobs in flight";
  // An empty list of jobs gives an empty map, not an entry without a state.
  EXPECT_TRUE(vb::NativeRenderQueue::takeStates({}, chapter, now, false, std::nullopt).empty());
}

TEST_F(TakeStates, NoRecentCompletionsMeanNoEstimates) {
  // The list replaces the fixture's jobs, whose recent completions would supply a rate and a mean.
  // The only completion here is 25 hours old and falls outside the window.
  std::vector<json> old = {completedJob("c", now - 26 * hour, now - 25 * hour), runningJob("r", now - 60, "take-r"),
                           waitingJob("w", now - 10, "take-w")};
  const auto found = vb::NativeRenderQueue::takeStates(old, chapter, now, false, std::nullopt);
  EXPECT_EQ(found.at("take-r").estimatedCompletion, std::nullopt);
  EXPECT_EQ(found.at("take-w").estimatedCompletion, std::nullopt);
}

// ---- the engine's reports ----

class RenderReports : public ::testing::Test {
 protected:
  vb::test::RenderQueueLibrary library;

  // Starts from the library's waiting job number n, then sets the status and merges the extra
  // fields, so extra can override the status as well.
  json render(int n, const std::string& status, json extra = json::object()) {
    json document = library.waitingJob(n);
    document["status"] = status;
    document.update(extra);
    return document;
  }
};

TEST_F(RenderReports, TakeStatesReadTheStoredJobsTheHaltAndTheSpeedReset) {
  // Offsets are taken from the library's clock, since the engine's reports use that time and not
  // the constant above.
  const double at = library.clock.load();
  library.insert(render(1, "completed", {{"submittedAt", at - 3 * hour}, {"completedAt", at - 2 * hour}, {"file", "a.mp4"}}));
  library.insert(render(2, "completed", {{"submittedAt", at - 1.5 * hour}, {"completedAt", at - hour}, {"file", "b.mp4"}}));
  library.insert(render(3, "waiting"));

  auto states = vb::takeRenderStates(*library.engine, vb::test::queueChapter);
  // Only the waiting job has a state; the two completed ones serve the rate.
  ASSERT_EQ(states.size(), 1u);
  ASSERT_TRUE(states.at("take-3").estimatedCompletion);
  // The gap between the two renders isn't busy time: one hour plus half an hour is 1.5 hours for
  // two completions, so one waiting job takes 0.75 hours.
  EXPECT_NEAR(*states.at("take-3").estimatedCompletion, at + 0.75 * hour, 1e-3) << "two in 1.5 busy hours";

  // The reset drops the first render and cuts the second to the quarter hour after it, which makes
  // the rate four an hour.
  vb::setRenderSetting(*library.engine, {{"speedResetAt", at - 1.25 * hour}});
  states = vb::takeRenderStates(*library.engine, vb::test::queueChapter);
  ASSERT_TRUE(states.at("take-3").estimatedCompletion);
  EXPECT_NEAR(*states.at("take-3").estimatedCompletion, at + 0.25 * hour, 1e-3)
      << "one in the quarter hour since the reset";

  vb::setRenderSetting(*library.engine, {{"halted", true}});
  states = vb::takeRenderStates(*library.engine, vb::test::queueChapter);
  EXPECT_EQ(states.at("take-3"), (NativeTakeRenderState{Phase::queued, 1, std::nullopt, true, {vb::test::jobID(3)}}));
}

TEST_F(RenderReports, AnEmptyQueueStillListsEveryTarget) {
  library.bridge("A");
  library.bridge("B", std::nullopt, 3, "G");
  // Disables B, the bridge added last. The order of the two calls above matters here.
  library.configuration.servers.back().enabled = false;
  library.configuration.falRenderEnabled = true;
  // An older single-video job still running on A takes one of its slots.
  library.engine->command({{"insert", "native_render_jobs"},
                           {"documents", json::array({{{"_id", "v1"}, {"kind", "video"}, {"status", "running"},
                                                       {"serverID", "A"}}})}});

  const vb::NativeQueueStatus status = vb::renderQueueStatus(*library.engine, library.configuration);

  EXPECT_EQ(status.running, 0);
  EXPECT_EQ(status.queued, 0);
  EXPECT_EQ(status.reconnecting, 0);
  EXPECT_EQ(status.communicating, 0);
  EXPECT_EQ(status.waiting, 0);
  EXPECT_EQ(status.sharedWaiting, 0);
  EXPECT_EQ(status.unconfirmed, 0);
  EXPECT_FALSE(status.halted);
  // Disabled B is still listed, marked as not enabled. The video job takes A's one slot, although
  // the counts of render jobs above are all zero.
  EXPECT_EQ(status.servers, (std::vector<vb::NativeQueueServerSlots>{{"A", "A", 1, 1, 0, true},
                                                                     {"B", "B", 3, 0, 0, false},
                                                                     {"fal", vb::NativeFal::server(5).name, 5, 0, 0, true}}));
  EXPECT_EQ(status.inFlight, 1);
  // The list of bridges leaves out fal, and the older video job doesn't count as an active job on
  // A.
  EXPECT_EQ(status.bridgeServers,
            (std::vector<vb::NativeBridgeServerJobs>{{"A", "A", true, 0}, {"B", "B", false, 0}}));
  EXPECT_EQ(status.speed, (NativeQueueSpeed{std::nullopt, 0, 0.0, 0, library.clock.load(), std::nullopt}));
}

TEST_F(RenderReports, StatusCountsJobsByWhatIsKnownAboutThem) {
  library.bridge("A", std::nullopt, 4, "G");
  const double at = library.clock.load();
  library.insert(render(1, "waiting", {{"target", "server:A"}}));
  library.insert(render(2, "waiting", {{"target", "group:G"}}));
  // A clientRef on a waiting job means it may have been sent, so it holds a slot and is no longer
  // counted as waiting.
  library.insert(render(3, "waiting", {{"target", "server:A"}, {"serverID", "A"}, {"clientRef", "r3"}}));
  // A submission time without a clientRef isn't enough: this job still counts as waiting for A.
  library.insert(render(4, "waiting", {{"target", "server:A"}, {"submittedAt", at - 5}}));
  library.insert(render(5, "queued", {{"serverID", "A"}, {"clientRef", "r5"}, {"promptId", "p5"}}));
  library.insert(render(6, "running", {{"serverID", "A"}, {"promptId", "p6"}, {"submittedAt", at - 60}}));
  library.insert(render(7, "reconnecting", {{"serverID", "A"}, {"clientRef", "r7"}}));
  json noStatus = render(8, "x");
  // The status key is removed, not left empty, to test a document that lacks it.
  noStatus.erase("status");
  library.insert(noStatus);
  library.insert(render(9, "running", {{"haltedAt", at - 1}, {"serverID", "A"}, {"promptId", "p9"}}));
  // Archived, yet it still counts as unconfirmed because of its cancellation text. Job 11 was
  // halted too, but its text doesn't say unconfirmed.
  library.insert(render(10, "halted",
                        {{"archivedAt", at - 1}, {"haltCancellation", "unconfirmed: HTTP 502"}, {"haltedAt", at - 2}}));
  library.insert(render(11, "halted", {{"haltCancellation", "cancellation requested"}, {"haltedAt", at - 2}}));
  {
    // The worker state is shared with the engine, so it is changed under the engine's guard. The
    // block releases the guard before the status is asked for.
    auto guard = library.engine->serialise();
    auto& working = library.engine->state<vb::RenderWorkers>().working;
    working.insert(vb::test::jobID(5));
    working.insert(vb::test::jobID(6));
  }

  const vb::NativeQueueStatus status = vb::renderQueueStatus(*library.engine, library.configuration);

  {
    auto guard = library.engine->serialise();
    // Emptied before the checks, because a failed ASSERT returns early and would leave the two
    // made-up entries in place.
    library.engine->state<vb::RenderWorkers>().working.clear();
  }
  EXPECT_EQ(status.queued, 5) << "jobs 1 to 5";
  EXPECT_EQ(status.running, 2) << "job 6 and the job with no status";
  EXPECT_EQ(status.reconnecting, 1);
  EXPECT_EQ(status.waiting, 3) << "jobs 1, 2 and 4; job 3 may have been sent";
  // Job 2 targets a group, so it waits for no single server and is missing from A's own waiting
  // count.
  EXPECT_EQ(status.sharedWaiting, 1);
  EXPECT_EQ(status.communicating, 2);
  EXPECT_EQ(status.unconfirmed, 1);
  ASSERT_EQ(status.servers.size(), 1u);
  EXPECT_EQ(status.servers[0].waiting, 2) << "jobs 1 and 4";
  // Job 8 has no serverID and job 9 is halted, so neither takes a slot on A.
  EXPECT_EQ(status.servers[0].inFlight, 4) << "jobs 3, 5, 6 and 7 hold a slot";
  ASSERT_EQ(status.bridgeServers.size(), 1u);
  EXPECT_EQ(status.bridgeServers[0].active, 4) << "jobs 3, 5, 6 and 7 could be moved off A";
  // Jobs 1 to 9. Job 10 is archived and job 11 has ended as halted, so both are left out.
  EXPECT_EQ(status.speed.remaining, 9) << "the halted job 9 is still unfinished";
}

}  // namespace

#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;
using vb::test::jobID;
using vb::test::queueChapter;

class RenderPump : public ::testing::Test {
 protected:
  void TearDown() override { library.expectBridgesHeld(); }

  vb::RenderWorkers& workers() { return library.engine->state<vb::RenderWorkers>(); }
  // Job numbers that have a POST at `fake`, in arrival order.
  std::vector<std::string> posted(const FakeBridge& fake) {
    std::vector<std::string> ids;
    for (const auto& request : seen(fake, "POST", "/jobs"))
      for (const auto& part : request.parts)
        if (part.name == "client_ref") ids.push_back(part.content);
    return ids;
  }

  vb::test::RenderQueueLibrary library;
};

TEST_F(RenderPump, TheOldestWaitingJobsGetTheFreeSlots) {
  auto& bridge = library.bridge("B", "k1", 2);
  json running = library.inFlight(1);
  running["status"] = "running";
  running["lastPollAt"] = library.clock.load();
  library.insert(running);
  // Inserted W1, W2, W3 with W1 the oldest; W2 and W3 made at the same time keep store order.
  const double t = library.clock.load();
  for (const auto& [n, createdAt] : std::vector<std::pair<int, double>>{{3, t - 5}, {2, t - 10}, {4, t - 5}, {5, 0}}) {
    json job = library.waitingJob(n);
    if (createdAt > 0) job["createdAt"] = createdAt;
    else job.erase("createdAt");  // no time counts as the oldest
    library.insert(job);
  }
  library.pump();
  EXPECT_EQ(posted(bridge), std::vector<std::string>{jobID(5)});
  EXPECT_EQ(library.job(5)["serverID"], "B");
  EXPECT_FALSE(library.job(2).contains("serverID"));

  // Slots come free one by one: oldest first, equal times in store order.
  std::vector<std::string> order;
  for (const std::string remote : {"job-1", "job-2", "job-3"}) {
    bridge.setJob(remote, "completed");
    for (auto& job : vb::queueJobs(*library.engine, {{"promptId", remote}}))
      vb::updateRender(*library.engine, job["_id"].get<std::string>(), {{"status", "completed"}});
    library.pumpAt(5);
  }
  EXPECT_EQ(posted(bridge), (std::vector<std::string>{jobID(5), jobID(2), jobID(3), jobID(4)}));
}

TEST_F(RenderPump, AGroupJobGoesToItsLeastLoadedMemberAndTiesToTheFirstListed) {
  struct Case {
    const char* name;
    int firstMax, firstUsed, secondMax, secondUsed;
    std::string chosen;
  };
  for (const Case& c : std::vector<Case>{{"1/2 against 0/1", 2, 1, 1, 0, "G2"}, {"1/2 against 2/4", 2, 1, 4, 2, "G1"}}) {
    SCOPED_TRACE(c.name);
    vb::test::RenderQueueLibrary group;
    group.bridge("G1", std::nullopt, c.firstMax, "Group1");
    group.bridge("G2", std::nullopt, c.secondMax, "Group1");
    int n = 0;
    for (const auto& [server, used] : std::vector<std::pair<std::string, int>>{{"G1", c.firstUsed}, {"G2", c.secondUsed}})
      for (int i = 0; i < used; ++i) {
        ++n;
        json job = group.inFlight(n, server, "held-" + std::to_string(n));
        job["status"] = "running";
        job["lastPollAt"] = group.clock.load();
        group.insert(job);
      }
    group.insert(group.waitingJob(10, "group:Group1"));
    group.pump();
    EXPECT_EQ(group.job(10)["serverID"], c.chosen);
    EXPECT_EQ(group.bridges[c.chosen]->posts(jobID(10)), 1);
    group.expectBridgesHeld();
  }
}

TEST_F(RenderPump, FourSubmissionsAtOnceAndRoomKeptForThemAmongTheChecks) {
  auto& bridge = library.bridge("B", "k1", 40);
  auto holdAll = std::make_shared<std::atomic<bool>>(true);
  bridge.rule([holdAll](const vb::test::FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
    if (request.method != "POST" && request.path.rfind("/jobs/", 0) != 0) return std::nullopt;
    FakeBridgeReply reply = FakeBridgeReply::with(200, R"({"status":"running"})");
    reply.hold = *holdAll;
    if (request.method == "POST") {
      reply.body.reset();
      reply.storeJob = true;
    }
    return reply;
  });

  // Five waiting jobs: four are sent, the fifth waits although slots are free.
  for (int n = 1; n <= 5; ++n) library.insert(library.waitingJob(n));
  EXPECT_FALSE(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()));
  while (bridge.holding() < 4) std::this_thread::yield();
  {
    auto guard = library.engine->serialise();
    EXPECT_EQ(workers().submitting.size(), 4u);
  }
  EXPECT_FALSE(library.job(5).contains("serverID"));
  bridge.release();
  vb::waitForRenderWorkers(*library.engine);
  EXPECT_EQ(posted(bridge).size(), 4u);
  for (int n = 1; n <= 5; ++n) library.set(n, {{"status", "completed"}});

  // 25 jobs due for a check and one waiting: 24 checks start, and the submission still does.
  for (int n = 11; n <= 35; ++n) library.insert(library.inFlight(n, "B", "r" + std::to_string(n)));
  library.insert(library.waitingJob(40));
  EXPECT_FALSE(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()));
  while (bridge.holding() < 25) std::this_thread::yield();
  {
    auto guard = library.engine->serialise();
    EXPECT_EQ(workers().tasks.size(), 25u);
    EXPECT_EQ(workers().submitting.size(), 1u);
  }
  bridge.release();
  vb::waitForRenderWorkers(*library.engine);
  int checked = 0;
  for (int n = 11; n <= 35; ++n) checked += library.job(n).contains("lastPollAt") ? 1 : 0;
  EXPECT_EQ(checked, 24);
  EXPECT_EQ(bridge.posts(jobID(40)), 1);
  // The job passed over is checked in the next pass.
  *holdAll = false;
  library.pumpAt(1);
  checked = 0;
  for (int n = 11; n <= 35; ++n) checked += library.job(n).contains("lastPollAt") ? 1 : 0;
  EXPECT_EQ(checked, 25);
}

TEST_F(RenderPump, WaitingJobsOfLockedTakesAreCancelledBeforeTheyAreSent) {
  auto& bridge = library.bridge("B", "k1", 4);
  json chapter = {{"_id", queueChapter},
                  {"title", "Dune"},
                  {"chapter", "Chapter 1"},
                  {"shots",
                   {{{"id", "take-1"}, {"number", 1}, {"title", "One"}, {"role", "N"}, {"mode", "VOICE_OVER"},
                     {"start", 0}, {"end", 2}, {"text", "a"}, {"renderLocked", true}},
                    {{"id", "take-2"}, {"number", 2}, {"title", "Two"}, {"role", "N"}, {"mode", "VOICE_OVER"},
                     {"start", 2}, {"end", 4}, {"text", "b"}}}},
                  {"keyframes", json::array()}};
  vb::save(*library.engine, chapter, 0);
  json locked = library.waitingJob(1);
  locked["take"] = "take-1";
  library.insert(locked);
  json sent = library.waitingJob(2);
  sent["take"] = "take-1";
  sent["clientRef"] = jobID(2);
  sent["status"] = "reconnecting";
  sent["nextCheckAt"] = library.clock.load() + 100;
  library.insert(sent);
  json other = library.waitingJob(3);
  other["take"] = "take-2";
  library.insert(other);
  json unreadable = library.waitingJob(4);
  unreadable["chapter"] = "8e7d6c5b-4a39-4281-9f0e-d1c2b3a49586";
  unreadable["take"] = "take-1";
  library.insert(unreadable);

  library.pump();
  EXPECT_EQ(library.job(1)["status"], "cancelled");
  EXPECT_EQ(library.job(1)["message"], "Take locked before rendering started.");
  EXPECT_EQ(library.job(2)["status"], "reconnecting");
  auto ids = posted(bridge);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{jobID(3), jobID(4)}));
}

TEST_F(RenderPump, ChecksWaitForTheirTime) {
  auto& bridge = library.bridge("B", "k1", 4);
  json recent = library.inFlight(1, "B", "p1");
  recent["lastPollAt"] = library.clock.load() - 19;
  library.insert(recent);
  json later = library.inFlight(2, "B", "p2");
  later["nextCheckAt"] = library.clock.load() + 1;
  library.insert(later);
  json due = library.inFlight(3, "B", "p3");
  due["lastPollAt"] = library.clock.load() - 20;
  due["nextCheckAt"] = library.clock.load();
  library.insert(due);
  bridge.rule([](const vb::test::FakeBridgeRequest&, double) {
    return std::optional<FakeBridgeReply>(FakeBridgeReply::with(200, R"({"status":"running"})"));
  });
  library.pump();
  EXPECT_EQ(trail(bridge), std::vector<std::string>{"GET /jobs/p3"});
  library.pumpAt(1);
  auto lines = trail(bridge);
  ASSERT_EQ(lines.size(), 3u);
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /jobs/p3", "GET /jobs/p1", "GET /jobs/p2"}));
}

TEST_F(RenderPump, PassesThatDoNotRunChangeNothing) {
  auto& bridge = library.bridge("B", "k1");
  library.insert(library.waitingJob(1));

  // A pass is running: a second call returns false and leaves the running pass's flag alone.
  {
    auto guard = library.engine->serialise();
    workers().pumping = true;
  }
  EXPECT_FALSE(library.pump());
  {
    auto guard = library.engine->serialise();
    EXPECT_TRUE(workers().pumping);
    workers().pumping = false;
  }

  // Halted: false, no request, and the finished-job flag kept for the pass after the resume.
  vb::setRenderSetting(*library.engine, {{"halted", true}});
  {
    auto guard = library.engine->serialise();
    workers().completedSincePump = true;
  }
  EXPECT_FALSE(library.pump());
  {
    auto guard = library.engine->serialise();
    EXPECT_TRUE(workers().completedSincePump);
    EXPECT_FALSE(workers().pumping);
  }
  EXPECT_EQ(bridge.requests(), 0);
  EXPECT_EQ(library.job(1)["status"], "waiting");

  vb::setRenderSetting(*library.engine, {{"halted", false}});
  EXPECT_TRUE(library.pump());
  EXPECT_FALSE(library.pump());
  EXPECT_EQ(bridge.posts(jobID(1)), 1);

  // A closing engine runs no pass.
  library.engine->close();
  EXPECT_FALSE(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()));
  library.engine->connect();
  bridge.setJob("job-1", "completed");
}

TEST_F(RenderPump, APassThatFailsClearsItsFlagAndThrows) {
  auto& bridge = library.bridge("B", "k1");
  library.insert(library.waitingJob(1));
  library.sql(
      "CREATE TRIGGER refuse BEFORE UPDATE ON documents WHEN NEW.collection = 'native_render_jobs' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  EXPECT_THROW(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()), vb::NativeFailure);
  {
    auto guard = library.engine->serialise();
    EXPECT_FALSE(workers().pumping);
    EXPECT_TRUE(workers().tasks.empty());
  }
  EXPECT_EQ(bridge.requests(), 0);
  library.sql("DROP TRIGGER refuse;");
  library.pump();
  EXPECT_EQ(bridge.posts(jobID(1)), 1);
  bridge.setJob("job-1", "completed");
}

TEST_F(RenderPump, AnOverdueJobSendsItsServersWorkBackUntilTheServerIsResolved) {
  auto& bridge = library.bridge("B", "k1");
  FakeBridgeReply accepted = FakeBridgeReply::with(200, R"({"prompt_id":"p1"})");
  accepted.storeJob = true;
  accepted.jobID = "p1";
  bridge.script("POST", "/jobs", accepted);
  library.insert(library.waitingJob(1));
  library.pump();
  ASSERT_EQ(library.job(1)["promptId"], "p1");
  library.set(1, {{"status", "running"}, {"runningSince", library.clock.load() - 2701}, {"lastPollAt", library.clock.load()}});

  library.pump();
  EXPECT_TRUE(library.job(1).contains("archivedAt"));
  EXPECT_EQ(seen(bridge, "DELETE", "/jobs/p1").size(), 1u);
  const auto fresh = vb::queueJobs(*library.engine, {{"failoverFrom", jobID(1)}});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.front()["status"], "waiting");
  for (int i = 0; i < 3; ++i) library.pumpAt(60);
  EXPECT_EQ(seen(bridge, "POST", "/jobs").size(), 1u);

  vb::resolveStalledServer(*library.engine, "B");
  library.pumpAt(5);
  EXPECT_EQ(seen(bridge, "POST", "/jobs").size(), 2u);
  EXPECT_EQ(bridge.posts(fresh.front()["_id"].get<std::string>()), 1);
  bridge.setJob("job-1", "completed");
}

TEST_F(RenderPump, HostedSubmissionsReachTheirProviderWhileSentJobsAreChecked) {
  library.configuration.falRenderEnabled = true;
  json waiting = library.waitingJob(1, "server:fal");
  waiting["plan"]["provider"] = "fal";
  library.insert(waiting);
  json inFlight = library.inFlight(2, "fal", "req-1");
  inFlight["plan"]["provider"] = "fal";
  library.insert(inFlight);
  library.pump();
  EXPECT_EQ(library.job(1)["status"], "failed");
  // fal's own submission looks at the plan, which names no fal model.
  EXPECT_EQ(library.job(1)["message"], "This render’s fal model is no longer available. Render the take again.");
  EXPECT_FALSE(library.job(1).contains("clientRef"));
  // The job in flight reaches fal's own check, which finds none of its saved queue addresses.
  EXPECT_EQ(library.job(2)["status"], "submission_unknown");
  EXPECT_EQ(library.job(2)["message"], "The fal request was not saved. Check your fal dashboard; Vellumbright will not resubmit.");
}

TEST_F(RenderPump, ServerActionsRunAsWorkers) {
  auto& bridge = library.bridge("B", "k1");
  json job = library.inFlight(1);
  job["serverActionPending"] = {{"mode", "requeue"}, {"serverID", "B"}};
  library.insert(job);
  bridge.script("DELETE", "/jobs/p1", FakeBridgeReply::with(200, "{}"));
  library.pump();
  EXPECT_TRUE(library.job(1).contains("archivedAt"));
  EXPECT_EQ(library.job(1)["failoverCancellation"], "cancellation requested");
  // Its status was not checked: the action owns the job.
  EXPECT_TRUE(seen(bridge, "GET", "/jobs/p1").empty());
  EXPECT_EQ(vb::queueJobs(*library.engine, {{"failoverFrom", jobID(1)}}).size(), 1u);
}

}  // namespace

/*
 * Drives the video queue from a stored request to a job accepted by a render server, using a test
 * library and a fake bridge that logs what it receives. enqueueVideo only stores a waiting-local
 * job; dispatchVideoQueue later takes the waiting jobs by age, looks for a target server with a
 * free slot, and uploads and submits there. The tests read the result back from both the stored
 * jobs and the bridge's log. validateRenderServerChanges consults the same stored jobs to decide
 * whether a server may leave the configuration.
 */
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/VideoJobLibrary.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::FakeBridgeReply;
using test::VideoJobLibrary;

// One message covers a disabled server, a group with no enabled member, a hosted service and an
// unknown id.
const char* const noTarget = "Choose an enabled render server or group in Settings → Render Servers.";
// Takes the job by value, so the shared base stays as it is. Fields already present are
// overwritten: a base status of result-saved becomes waiting-local when fields says so.
json with(json job, const json& fields) {
  job.update(fields);
  return job;
}

// Stored on the job when a pass cannot prepare it; the pass itself goes on to the next job.
const char* const notPrepared = "Queued take could not be prepared. Check its lock, keyframe, prompt and duration.";

class VideoQueueTest : public ::testing::Test {
 protected:
  // Returns the failure's message instead of letting it escape, or "(no failure)", so refusals can
  // be compared as text.
  std::string enqueue(int take, const std::string& target = "server:box") {
    return test::failureMessage([&] {
      enqueueVideo(*video.library.engine, chapterA, VideoJobLibrary::takeID(take), target, video.configuration,
                   video.credentials());
    });
  }
  // Runs one whole pass on the calling thread; when it returns, the jobs it placed have been
  // uploaded and submitted.
  void dispatch() { dispatchVideoQueue(*video.library.engine, video.configuration, video.credentials(), {}); }

  VideoJobLibrary video;
};

TEST_F(VideoQueueTest, QueueingRecordsAWaitingJobAndSendsNothing) {
  // The half second has an exact binary form, so createdAt can be compared for equality below.
  video.library.clock = 1'800'000'123.5;
  ASSERT_EQ(enqueue(0), "(no failure)");
  const auto jobs = video.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  json job = jobs[0];
  const std::string id = job["_id"];
  // The id is generated afresh, so only its length is checked: 32 hex digits and 4 hyphens make
  // the 36 characters of a UUID.
  EXPECT_EQ(id.size(), 36u);
  // Comparing the whole object also catches extra fields. In particular there is no serverID yet,
  // because a server is chosen only at dispatch.
  EXPECT_EQ(job, (json{{"_id", id},
                       {"kind", "video"},
                       {"chapter", chapterA},
                       {"take", "take-0"},
                       {"title", "Video · Dawn"},
                       {"status", "waiting-local"},
                       {"message", "Waiting for a free slot in the selected render target."},
                       {"endpoint", video.bridge.base()},
                       {"credentialAccount", "render-server-box"},
                       {"createdAt", 1'800'000'123.5},
                       {"target", "server:box"},
                       {"inputPrompt", "Sunrise over the bay"},
                       {"inputDuration", 4.5},
                       {"inputFrame", "k0.png"}}));
  EXPECT_EQ(video.bridge.requests(), 0);
}

TEST_F(VideoQueueTest, RefusalsLeaveTheQueueAsItWas) {
  ASSERT_EQ(enqueue(0), "(no failure)");
  video.setTake(1, "renderLocked", true);
  // Spare has this one member, so disabling it makes both "server:off" and "group:Spare" unusable.
  video.configuration.servers.push_back(VideoJobLibrary::server("off", "Off", "127.0.0.1:9", 1, "Spare"));
  video.configuration.servers.back().enabled = false;
  // The hosted service is switched on, so its refusal below cannot come from it being disabled.
  video.configuration.falRenderEnabled = true;
  video.configuration.falEnabled = true;

  struct Case {
    int take;
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "server:box",
       "This take already has an unfinished video job. Its saved request is being reconciled with the server."},
      {1, "server:box", "Choose an unlocked take with a keyframe before rendering video."},
      {2, "server:off", noTarget},
      {2, "group:Spare", noTarget},
      {2, "server:fal", noTarget},  // a hosted service takes no bridge job, and gets no bridge key
      {2, "server:nowhere", noTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " take " + std::to_string(c.take));
    // The snapshot spans the library's collections, not just the jobs, so a refusal that wrote
    // anything there before failing would show.
    const auto before = video.library.collections();
    EXPECT_EQ(enqueue(c.take, c.target), c.message);
    EXPECT_EQ(video.library.collections(), before);
  }
  EXPECT_EQ(video.bridge.requests(), 0);
}

TEST_F(VideoQueueTest, AJobWaitingForAHostedServiceIsNeverDispatched) {
  video.configuration.falRenderEnabled = true;
  // Inserted directly, because enqueueVideo refuses this target. The pass must leave such a job
  // waiting rather than mark it failed.
  video.insertJob(video.waitingJob("for-fal", 0, "server:fal"));
  dispatch();
  EXPECT_EQ(video.job("for-fal")["status"], "waiting-local");
  EXPECT_EQ(video.bridge.requests(), 0);
}

TEST_F(VideoQueueTest, WaitingJobsGoOldestFirst) {
  // Room for all five jobs that have a target, so one pass submits them all and the log shows
  // their order.
  video.configuration.servers[0].maxJobs = 10;
  json undated = video.waitingJob("undated", 3);
  video.insertJob([&] {
    json job = video.waitingJob("late", 0);
    job["createdAt"] = 30;
    return job;
  }());
  video.insertJob([&] {
    json job = video.waitingJob("early", 1);
    job["createdAt"] = 10;
    return job;
  }());
  video.insertJob([&] {
    json job = video.waitingJob("middle", 2);
    // A floating 20.0 here and an integer 20 on "tie" must compare as the same time.
    job["createdAt"] = 20.0;
    return job;
  }());
  video.insertJob([&] {
    json job = video.waitingJob("tie", 5);
    job["createdAt"] = 20;
    return job;
  }());
  video.insertJob(undated);
  json partial = video.waitingJob("no-target", 4);
  partial.erase("target");
  video.insertJob(partial);

  dispatch();
  // The job with no createdAt set here goes ahead of 10, then come 10, 20, 20 and 30. Of the two
  // equal times, "middle" was inserted first and goes first.
  EXPECT_EQ(video.submitted(), (std::vector<std::string>{"undated", "early", "middle", "tie", "late"}));
  EXPECT_EQ(video.job("no-target")["status"], "waiting-local") << "a job without a target is passed over";
  const json placed = video.job("early");
  EXPECT_EQ(placed["status"], "queued");
  EXPECT_EQ(placed["serverID"], "box");
  EXPECT_EQ(placed["createdAt"], 10) << "the queue's fields stay";
  EXPECT_EQ(placed["target"], "server:box");
}

// The cases imply a limit of two slots: two busy jobs keep the waiting one back, one busy job lets
// it through. A job occupies a slot if either its serverID or its endpoint matches the server.
TEST_F(VideoQueueTest, BusyJobsFillAServersSlots) {
  struct Case {
    std::string name;
    std::vector<json> busy;
    bool sent;
  };
  // Builds a job on another take, so that it competes for the slot and not for the take. Without a
  // status the field is left out altogether, which differs from an empty one.
  auto busy = [](const std::string& id, std::optional<std::string> status, bool byServer, bool byEndpoint,
                 const std::string& base) {
    json job = {{"_id", id}, {"kind", "video"}, {"chapter", chapterA}, {"take", "elsewhere"}};
    if (status) job["status"] = *status;
    if (byServer) job["serverID"] = "box";
    if (byEndpoint) job["endpoint"] = base;
    return job;
  };
  const std::vector<Case> cases = {
      {"queued and submission-unknown", {busy("a", "queued", true, false, ""), busy("b", "submission-unknown", false, true, "")}, false},
      {"one job matching by id and address counts once", {busy("a", "queued", true, true, "")}, true},
      {"a job without status counts", {busy("a", "running", true, true, ""), busy("b", std::nullopt, true, false, "")}, false},
      {"results waiting to attach do not", {busy("a", "queued", true, false, ""), busy("b", "result-saved", true, true, "")}, true},
      {"finished and waiting jobs do not",
       {busy("a", "completed", true, true, ""), busy("b", "failed", true, true, ""), busy("c", "cancelled", true, true, "")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, since busy jobs left by one case would fill slots in the next.
    VideoJobLibrary fresh;
    for (json job : c.busy) {
      // The table is built before the fresh bridge exists, so its real address can only be filled
      // in here.
      if (job.contains("endpoint")) job["endpoint"] = fresh.bridge.base();
      fresh.insertJob(job);
    }
    fresh.insertJob(fresh.waitingJob("w", 0));
    dispatchVideoQueue(*fresh.library.engine, fresh.configuration, fresh.credentials(), {});
    EXPECT_EQ(fresh.submitted().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(fresh.job("w")["status"], c.sent ? "queued" : "waiting-local");
  }
}

TEST_F(VideoQueueTest, AGroupsNextMemberTakesTheJobWhenTheFirstIsFull) {
  test::FakeBridge second;
  // The second bridge needs both answers: a filename for the upload, then an id for the job,
  // without which the submission would not count as accepted.
  second.rule([](const test::FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
    if (request.path == "/v1/uploads") return FakeBridgeReply::with(200, R"({"filename":"in.png"})");
    return FakeBridgeReply::with(200, R"({"id":"r2"})");
  });
  video.configuration.servers = {VideoJobLibrary::server("first", "First", video.bridge.base(), 1, "Farm"),
                                 VideoJobLibrary::server("second", "Second", second.base(), 1, "Farm")};
  // Fills the first server's single slot, so the group search has to move on to the second.
  video.insertJob({{"_id", "running"}, {"kind", "video"}, {"status", "running"}, {"serverID", "first"}});
  video.insertJob(video.waitingJob("w", 0, "group:Farm"));
  dispatch();
  const json job = video.job("w");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["serverID"], "second");
  EXPECT_EQ(job["endpoint"], second.base());
  // The account follows the server that took the job, so the key matches the endpoint.
  EXPECT_EQ(job["credentialAccount"], "render-server-second");
  EXPECT_EQ(video.bridge.requests(), 0);
  // One upload and one job request.
  EXPECT_EQ(second.requests(), 2);
}

// Take 0 is locked while waiting and fails at dispatch, without stopping take 1. Take 2 is locked
// in the same way, but its server has a hold-back entry, and then the job stays waiting instead of
// failing.
TEST_F(VideoQueueTest, ATakeLockedAfterQueueingFailsUnlessItsServerWasEverHeldBack) {
  ASSERT_EQ(enqueue(0), "(no failure)");
  ASSERT_EQ(enqueue(1), "(no failure)");
  video.setTake(0, "renderLocked", true);
  const std::string locked = video.jobs({{"take", "take-0"}}).at(0)["_id"];
  dispatch();
  EXPECT_EQ(video.job(locked)["status"], "failed");
  EXPECT_EQ(video.job(locked)["message"], notPrepared);
  EXPECT_EQ(video.jobs({{"take", "take-1"}}).at(0)["status"], "queued") << "the next job is still placed";

  ASSERT_EQ(enqueue(2), "(no failure)");
  video.setTake(2, "renderLocked", true);
  {
    // The engine's lock guards this state; the block ends so that it is released before the next
    // pass.
    auto lock = video.library.engine->serialise();
    // Entries are keyed by the server's address, not by its id.
    video.library.engine->state<BridgeVideoJobs>().unavailableServers[video.bridge.base()] = 1.0;  // long ago
  }
  dispatch();
  EXPECT_EQ(video.jobs({{"take", "take-2"}}).at(0)["status"], "waiting-local");
  // Still only take 1's submission from the first pass.
  EXPECT_EQ(video.submitted().size(), 1u);
}

TEST_F(VideoQueueTest, ACallDuringAPassReturnsAtOnce) {
  ASSERT_EQ(enqueue(0), "(no failure)");
  ASSERT_EQ(enqueue(1), "(no failure)");
  FakeBridgeReply held = FakeBridgeReply::with(200, R"({"filename":"in.png"})");
  // The bridge keeps this answer back until release, which freezes the first pass in the middle of
  // its upload.
  held.hold = true;
  video.bridge.script("POST", "/v1/uploads", held);
  // The checks before the join are EXPECTs because they carry on after a failure. An ASSERT would
  // return with the thread still joinable, and its destructor would end the process.
  std::thread pass([&] { dispatch(); });
  while (video.bridge.holding() == 0) std::this_thread::yield();

  const auto before = video.library.collections();
  // Must neither wait for the first pass nor submit the second job itself; the one request counted
  // below is the held upload.
  dispatch();
  EXPECT_EQ(video.library.collections(), before);
  EXPECT_EQ(video.bridge.requests(), 1);
  // Has to come before the join, since the pass cannot finish while its upload is unanswered.
  video.bridge.release();
  pass.join();
  EXPECT_EQ(video.jobs({{"status", "queued"}}).size(), 2u) << "the first pass places both jobs";
}

// Removal is refused while an unfinished video job refers to the server by id, address or target.
// Disabling the server or changing its address under the same id is allowed, because the id is
// still configured.
TEST_F(VideoQueueTest, AServerInUseCannotBeRemoved) {
  const std::string refused = "Cannot remove Box while it has unfinished jobs. Disable it to stop new assignments.";
  NativeRenderConfiguration removed = video.configuration;
  removed.servers.clear();
  NativeRenderConfiguration disabled = video.configuration;
  disabled.servers[0].enabled = false;
  NativeRenderConfiguration moved = video.configuration;
  moved.servers[0].address = "127.0.0.1:9";

  struct Case {
    std::string name;
    json job;
    const NativeRenderConfiguration* to;
    std::string message;
  };
  // A result-saved job takes no slot at dispatch, yet it still keeps its server from being
  // removed.
  const json base = {{"_id", "j"}, {"kind", "video"}, {"status", "result-saved"}};
  const std::vector<Case> cases = {
      {"by server id", with(base, {{"serverID", "box"}}), &removed, refused},
      {"by address", with(base, {{"endpoint", video.bridge.base()}}), &removed, refused},
      {"by target", with(base, {{"target", "server:box"}, {"status", "waiting-local"}}), &removed, refused},
      {"without status", json{{"_id", "j"}, {"kind", "video"}, {"serverID", "box"}}, &removed, refused},
      {"disabled instead", with(base, {{"serverID", "box"}}), &disabled, "(no failure)"},
      {"new address, same id", with(base, {{"serverID", "box"}}), &moved, "(no failure)"},
      {"once completed", with(base, {{"serverID", "box"}, {"status", "completed"}}), &removed, "(no failure)"},
      {"a render job", with(base, {{"serverID", "box"}, {"kind", "render"}}), &removed, "(no failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJobLibrary fresh;
    json job = c.job;
    if (job.contains("endpoint")) job["endpoint"] = fresh.bridge.base();
    fresh.insertJob(job);
    NativeRenderConfiguration from = video.configuration;
    // The old configuration must carry the fresh bridge's address, or the job that matches only by
    // endpoint would match nothing.
    from.servers[0].address = fresh.bridge.base();
    const auto before = fresh.library.collections();
    EXPECT_EQ(test::failureMessage([&] { validateRenderServerChanges(*fresh.library.engine, from, *c.to); }),
              c.message);
    EXPECT_EQ(fresh.library.collections(), before);
  }
}

}  // namespace
}  // namespace vb

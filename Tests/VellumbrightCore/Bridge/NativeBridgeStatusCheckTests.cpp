/*
 * Runs the status check against a fake bridge and reads its effects back. A test inserts a job in
 * a chosen state, scripts the bridge's replies and then pumps the queue, or calls tickRender
 * directly. The outcome shows in the job's stored fields, in the engine's map of held servers, in
 * the requests the fake recorded or in a recorded completion. The clock moves only when a test
 * moves it, so check times and hold ends can be compared exactly.
 */
#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace {

using nlohmann::json;
using vb::NativeBridgeProtocol;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;
using vb::test::jobID;

class BridgeStatusCheck : public ::testing::Test {
 protected:
  BridgeStatusCheck() : bridge(library.bridge("B", "k1")) {}
  void TearDown() override { library.expectBridgesHeld(); }

  // Gives the clock time at which the server's hold ends, or nullopt when it is not held. It takes
  // the engine's guard itself, so the tests that write the map close their own guarded block
  // before calling it.
  std::optional<double> hold(const std::string& serverID) {
    auto guard = library.engine->serialise();
    auto& unavailable = library.engine->state<vb::RenderWorkers>().unavailable;
    auto found = unavailable.find(serverID);
    return found == unavailable.end() ? std::nullopt : std::optional<double>(found->second);
  }

  // Must stay declared before bridge: members are built in this order, and bridge is bound to what
  // library.bridge returns.
  vb::test::RenderQueueLibrary library;
  FakeBridge& bridge;
};

TEST_F(BridgeStatusCheck, StatusWordsDecideWhatTheJobBecomes) {
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    // The cancellation rows set cancellationSentAt as well as cancelRequested. Without it the
    // check would first send a DELETE, and the count of one request per row would fail.
    json extra;
    std::string status;
    std::string message;
    bool checked;  // `checkedAt` and the other outcome fields written
    bool completion = false;
  };
  // The error text decides whether a failure is final. "Timed out after 600 s" turns the job to
  // "reconnecting" with no outcome fields written, while "CUDA out of memory" ends it under the
  // bridge's own word "error".
  const std::vector<Case> cases = {
      {"a retriable failure", R"({"status":"failed","error":"Timed out after 600 s"})", json::object(), "reconnecting",
       "Timed out after 600 s", false},
      {"a failure without a text", R"({"status":"failed"})", json::object(), "failed", "Renderer reported failed.", true},
      {"a failure with a text", R"({"status":"error","error":"CUDA out of memory"})", json::object(), "error",
       "CUDA out of memory", true},
      {"no status word", "{}", json::object(), "running", "", true},
      {"not JSON", "<html>ok</html>", json::object(), "running", "", true},
      {"queued", R"({"status":"queued"})", json::object(), "queued", "", true},
      {"running while a cancellation is asked for", R"({"status":"running"})",
       {{"cancelRequested", true}, {"cancellationSentAt", 1.0}}, "cancel_requested", "", true},
      {"completed while a cancellation is asked for", R"({"status":"completed"})",
       {{"cancelRequested", true}, {"cancellationSentAt", 1.0}}, "cancelled",
       "The server finished before cancellation. Download and attachment were cancelled.", true},
      {"completed", R"({"status":"completed"})", json::object(), "queued", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each row has its own remote id, so a reply scripted for one row cannot answer another.
    const std::string remote = "p" + std::to_string(n);
    json job = library.inFlight(n, "B", remote);
    // The counts start above zero so that the zeros expected below prove a reset and not merely an
    // untouched field.
    job["serverFailures"] = 2;
    job["communicationErrors"] = 1;
    job.update(c.extra);
    library.insert(job);
    bridge.script("GET", "/jobs/" + remote, FakeBridgeReply::with(200, c.reply));
    // Both counts run on over all the rows, so only the difference made by this row's pump is
    // compared.
    const auto before = completions.size();
    const auto requests = bridge.requests();

    EXPECT_EQ(library.pump(), false);
    EXPECT_EQ(bridge.requests(), requests + 1) << "one status request, and no video request";
    const json stored = library.job(n);
    EXPECT_EQ(stored.at("status"), c.status);
    EXPECT_EQ(stored.value("message", std::string()), c.message);
    EXPECT_EQ(stored.at("lastPollAt"), library.clock.load());
    EXPECT_EQ(stored.contains("checkedAt"), c.checked);
    if (c.checked) {
      EXPECT_EQ(stored.at("communicationErrors"), 0);
      EXPECT_EQ(stored.at("serverFailures"), 0);
      EXPECT_EQ(stored.at("nextCheckAt"), 0);
    }
    // Written whenever the bridge reports the job running, whatever the job's status becomes.
    const bool running = NativeBridgeProtocol::status(c.reply.value_or("")).word == "running";
    EXPECT_EQ(stored.contains("runningSince"), running);
    EXPECT_EQ(completions.size(), before + (c.completion ? 1 : 0));
    if (c.completion) {
      // For a completed render the check does not store the outcome. The job stays "queued"
      // without checkedAt, and the fields travel with the completion together with the prepared
      // video request, which has not been sent yet.
      const auto& handed = completions.back();
      EXPECT_EQ(handed.serverID, "B");
      EXPECT_EQ(handed.promptID, remote);
      EXPECT_EQ(handed.job["_id"], jobID(n));
      EXPECT_EQ(handed.fields, (json{{"checkedAt", library.clock.load()},
                                     {"communicationErrors", 0},
                                     {"serverFailures", 0},
                                     {"nextCheckAt", 0},
                                     {"remoteStatus", "completed"}}));
      EXPECT_EQ(handed.video.method, "GET");
      EXPECT_EQ(handed.video.url, bridge.base() + "/jobs/" + remote + "/video");
      EXPECT_EQ(handed.video.timeout, 600);
      // A completed render is reported to the next pass.
      EXPECT_TRUE(library.pump());
    }
    // Ends the job in the store, so the next row's pump does not ask about it again and its count
    // stays at one request.
    library.set(n, {{"status", "completed"}});
  }
}

TEST_F(BridgeStatusCheck, RunningSinceIsWrittenOnlyTheFirstTime) {
  library.insert(library.inFlight(1));
  // A rule answers both polls with the same reply; returning nullopt leaves other paths to the
  // fake.
  bridge.rule([](const vb::test::FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
    if (request.path == "/jobs/p1") return FakeBridgeReply::with(200, R"({"status":"running"})");
    return std::nullopt;
  });
  library.pump();
  const double first = library.clock.load();
  EXPECT_EQ(library.job(1)["runningSince"], first);
  library.pumpAt(20);
  // The start time stays while checkedAt moves with the clock, which shows that the second pass
  // did run and did write.
  EXPECT_EQ(library.job(1)["runningSince"], first);
  EXPECT_EQ(library.job(1)["checkedAt"], library.clock.load());
  EXPECT_EQ(seen(bridge, "GET", "/jobs/p1").size(), 2u);
}

TEST_F(BridgeStatusCheck, JobsWithoutAUsableRemoteIdAreNeverAskedAbout) {
  struct Case {
    const char* name;
    json change;
    json removed;
  };
  // The first row also asks for a cancellation, yet no DELETE goes out: the id is judged before
  // anything is sent. The second is one character over the limit of 128.
  const std::vector<Case> cases = {
      {"an id with a slash", {{"promptId", "a/b"}, {"cancelRequested", true}}, json::array()},
      {"an id of 129 characters", {{"promptId", std::string(129, 'a')}}, json::array()},
      {"neither id nor reference", json::object(), json::array({"promptId", "clientRef"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    json job = library.inFlight(n);
    job.update(c.change);
    for (const auto& key : c.removed) job.erase(key.get<std::string>());
    library.insert(job);
    // The pump checks only jobs that were sent; a check reached without either id ends the job.
    if (c.removed.empty()) library.pump();
    else EXPECT_FALSE(vb::tickRender(*library.engine, job, library.configuration, library.transport()));
    json stored = library.job(n);
    EXPECT_EQ(stored["status"], "submission_unknown");
    EXPECT_EQ(stored["message"], "No saved remote job ID. Link the remote job or attach its media. No resubmission.");
  }
  // Zero requests also means that an unusable id is not replaced by a lookup through the saved
  // reference.
  EXPECT_EQ(bridge.requests(), 0);
  // A terminal job is not checked again.
  library.pumpAt(60);
  EXPECT_EQ(bridge.requests(), 0);
}

TEST_F(BridgeStatusCheck, TheLookupTakesTheFirstRowThatNamesARemoteId) {
  json job = library.inFlight(1);
  // Without a promptId the check has to find the job by its reference before it can ask for a
  // status.
  job.erase("promptId");
  job["status"] = "reconnecting";
  job["communicationErrors"] = 2;
  library.insert(job);
  // The first row has the right reference but no id, and the second belongs to another job, so the
  // third gives "p2". The fourth matches as well but comes too late.
  const json rows = json::array({{{"client_ref", jobID(1)}},
                                  {{"client_ref", "someone-else"}, {"prompt_id", "p9"}},
                                  {{"client_ref", jobID(1)}, {"prompt_id", "p2"}},
                                  {{"client_ref", jobID(1)}, {"prompt_id", "p3"}}});
  bridge.script("GET", "/v1/jobs", FakeBridgeReply::with(200, rows.dump()));
  bridge.script("GET", "/jobs/p2", FakeBridgeReply::with(200, R"({"status":"running"})"));
  library.pump();
  // The recovered id is used in the same pass, so the status request follows the lookup without
  // waiting for another pump.
  EXPECT_EQ(trail(bridge), (std::vector<std::string>{"GET /v1/jobs?client_ref=" + jobID(1), "GET /jobs/p2"}));
  json stored = library.job(1);
  EXPECT_EQ(stored["promptId"], "p2");
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["communicationErrors"], 0);
}

TEST_F(BridgeStatusCheck, AFailedLookupWaitsWithoutCountingAgainstTheServer) {
  struct Case {
    const char* name;
    FakeBridgeReply reply;
  };
  const std::vector<Case> cases = {
      {"500", FakeBridgeReply::with(500, R"({"detail":"boom"})")},
      {"no row for the reference", FakeBridgeReply::with(200, R"([{"client_ref":"other","prompt_id":"p7"}])")},
      {"a row without an id", FakeBridgeReply::with(200, R"([{"client_ref":"x"}])")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    json job = library.inFlight(n);
    job.erase("promptId");
    // Starting at 1 makes it visible that the count is left alone. A 500 on a status request would
    // raise it, but a 500 on the lookup raises only communicationErrors.
    job["serverFailures"] = 1;
    library.insert(job);
    bridge.script("GET", "/v1/jobs", c.reply);
    library.pump();
    json stored = library.job(n);
    EXPECT_EQ(stored["status"], "reconnecting");
    EXPECT_EQ(stored["message"], "Waiting to recover the saved submission reference. No new job will be submitted.");
    EXPECT_EQ(stored["serverFailures"], 1);
    EXPECT_EQ(stored["communicationErrors"], 1);
    EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 20);
    // A final status keeps this job out of the later passes, so each row adds exactly one lookup.
    library.set(n, {{"status", "failed"}});
  }
  EXPECT_FALSE(hold("B"));
  EXPECT_EQ(seen(bridge, "GET", "/v1/jobs").size(), cases.size());
  // The total equals the number of lookups, so nothing was submitted again and no status was asked
  // for.
  EXPECT_EQ(bridge.requests(), static_cast<int>(cases.size()));
}

TEST_F(BridgeStatusCheck, AJobOfARemovedServerKeepsItsStatusAndSendsNothing) {
  // Server "b9" is not in the configuration, and the second job has no serverID, which the message
  // shows as "?". Only the message changes: "running" and "queued" both stay, so neither job is
  // declared failed.
  json job = library.inFlight(1, "b9");
  job["status"] = "running";
  library.insert(job);
  json lost = library.inFlight(2, "B");
  lost.erase("serverID");
  library.insert(lost);
  library.pump();
  EXPECT_EQ(library.job(1)["status"], "running");
  EXPECT_EQ(library.job(1)["message"],
            "Render server b9 is no longer in the server list. Restore it, or wait for a Vast server to become ready "
            "again.");
  EXPECT_EQ(library.job(2)["status"], "queued");
  EXPECT_EQ(library.job(2)["message"],
            "Render server ? is no longer in the server list. Restore it, or wait for a Vast server to become ready "
            "again.");
  EXPECT_EQ(bridge.requests(), 0);
}

TEST_F(BridgeStatusCheck, ServerFailuresBackOffAndHoldTheServerUntilItAnswers) {
  // Job 1 takes one slot, so a second one is needed for job 2. With a slot free, only the hold can
  // keep job 2 from being submitted.
  library.configuration.servers.front().maxJobs = 2;
  library.insert(library.inFlight(1));
  const double start = library.clock.load();
  // The replies are used up in order by the five checks below: three 500s, then the 404, then the
  // good one.
  for (int i = 0; i < 3; ++i) bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(500, R"({"detail":"boom"})"));
  bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(404, R"({"detail":"Job not found"})"));
  bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(200, R"({"status":"running"})"));

  // Three due checks fail with 500: counted against the job and the server, with growing delays.
  struct Step {
    double at;
    int serverFailures;
    double next;
  };
  // The delay doubles with each failure: 20 after the first, 40 after the second (20 + 40 = 60)
  // and 80 after the third (60 + 80 = 140).
  for (const Step& step : std::vector<Step>{{0, 1, 20}, {20, 2, 60}, {60, 3, 140}}) {
    SCOPED_TRACE(step.at);
    library.clock = start + step.at;
    library.pump();
    json stored = library.job(1);
    EXPECT_EQ(stored["status"], "reconnecting");
    EXPECT_EQ(stored["message"], "Reconnecting to saved job p1: HTTP 500.");
    EXPECT_EQ(stored["serverFailures"], step.serverFailures);
    EXPECT_EQ(stored["nextCheckAt"], start + step.next);
  }
  EXPECT_EQ(hold("B"), start + 60 + 120);

  // A second job for the server waits out the hold, whatever its free slot.
  library.insert(library.waitingJob(2));
  // Steps from +65 to +175, all inside the hold that ends at +180. The check of job 1 due at +140
  // falls within this loop, since a hold does not stop checks of jobs already sent.
  for (double at = 65; at < 180; at += 5) {
    library.clock = start + at;
    library.pump();
    ASSERT_EQ(bridge.posts(jobID(2)), 0) << at;
  }
  // The check at +140 got a 404: recorded, but not counted against the server.
  json stored = library.job(1);
  EXPECT_EQ(stored["message"], "Reconnecting to saved job p1: HTTP 404.");
  EXPECT_EQ(stored["serverFailures"], 3);
  EXPECT_EQ(stored["communicationErrors"], 4);
  // Still the end set by the third 500 at +60. Had the 404 counted, the hold would have moved to
  // 140 + 120 = 260.
  EXPECT_EQ(hold("B"), start + 180);
  // At exactly the end of the hold the server is free again, and job 2 is submitted once.
  library.clock = start + 180;
  library.pump();
  EXPECT_EQ(bridge.posts(jobID(2)), 1);

  // A good reply resets the count.
  library.clock = start + 260;
  library.pump();
  stored = library.job(1);
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["serverFailures"], 0);
  EXPECT_EQ(stored["communicationErrors"], 0);
  EXPECT_EQ(seen(bridge, "GET", "/jobs/p1").size(), 5u);
}

TEST_F(BridgeStatusCheck, AGoodReplyLiftsAFailureHoldButNotAHoldWithoutEnd) {
  library.insert(library.inFlight(1));
  bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(200, R"({"status":"running"})"));
  {
    auto guard = library.engine->serialise();
    // The hold still has 100 seconds to run when the good reply arrives, so its absence afterwards
    // means that it was removed, not that it ran out. The block ends the guard before the pump.
    library.engine->state<vb::RenderWorkers>().unavailable["B"] = library.clock.load() + 100;
  }
  library.pump();
  EXPECT_FALSE(hold("B"));

  library.insert(library.inFlight(2, "B", "p2"));
  bridge.script("GET", "/jobs/p2", FakeBridgeReply::with(200, R"({"status":"running"})"));
  {
    auto guard = library.engine->serialise();
    // This value marks a hold with no end time. The check of job 2 still goes through and
    // succeeds, but an answering server is not enough to lift it.
    library.engine->state<vb::RenderWorkers>().unavailable["B"] = vb::RenderWorkers::heldIndefinitely;
  }
  library.pump();
  EXPECT_EQ(library.job(2)["status"], "running");
  EXPECT_EQ(hold("B"), vb::RenderWorkers::heldIndefinitely);
}

TEST_F(BridgeStatusCheck, ACancellationIsSentOnceBeforeTheStatusRequest) {
  json job = library.inFlight(1);
  job["cancelRequested"] = true;
  library.insert(job);
  bridge.script("DELETE", "/jobs/p1", FakeBridgeReply::with(200, R"({"status":"cancelled"})"));
  bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(200, R"({"status":"running"})"));
  library.pump();
  // Both requests belong to one pass. The DELETE's own "cancelled" reply does not end the job; the
  // status request after it decides, and its "running" leaves the job at "cancel_requested".
  EXPECT_EQ(trail(bridge), (std::vector<std::string>{"DELETE /jobs/p1", "GET /jobs/p1"}));
  json stored = library.job(1);
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
  EXPECT_EQ(stored["status"], "cancel_requested");

  bridge.script("GET", "/jobs/p1", FakeBridgeReply::with(200, R"({"status":"cancelled"})"));
  library.pumpAt(20);
  EXPECT_EQ(trail(bridge).back(), "GET /jobs/p1");
  // The second pass sees cancellationSentAt on the job and goes straight to the status request.
  // Only when that reports "cancelled" does the job end.
  EXPECT_EQ(seen(bridge, "DELETE", "/jobs/p1").size(), 1u);
  stored = library.job(1);
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "Renderer reported cancelled.");
}

TEST_F(BridgeStatusCheck, ACancelledTaskOrAClosingEngineWritesNothing) {
  const json job = library.inFlight(1);
  library.insert(job);
  // The stop is requested before the call, so the check starts with a token that is already
  // stopped and must return before its first request.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(vb::tickRender(*library.engine, job, library.configuration, library.transport(), stop.get_token()));
  // Compares the whole document, so even lastPollAt, which an ordinary check writes, must be
  // missing.
  EXPECT_EQ(library.job(1), job);
  EXPECT_EQ(bridge.requests(), 0);
}

}  // namespace

/*
 * Exercises halting and resuming the render queue against a scripted bridge. Each test stores jobs
 * in chosen states, calls halt(), then compares the stored jobs, the halt setting and the requests
 * the bridge received. Jobs and scripted replies have to be in place first, because halt() sends
 * its cancellations and stores their outcomes before it returns.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderHalt.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridgeReply;
using vb::test::jobID;

// Compared whole with the message stored on halted jobs, so a change to that wording has to be
// made here as well.
const char* const haltedMessage = "Halted locally. No polling, retries or automatic recovery.";

class RenderHalt : public ::testing::Test {
 protected:
  vb::test::RenderQueueLibrary library;

  std::vector<json> allJobs() { return vb::queueJobs(*library.engine, json::object()); }
  // Blocks until the cancellation requests are answered, which lets tests check results right
  // after it. A test that holds a reply back has to call it from a second thread.
  void halt() { vb::haltAllRendering(*library.engine, library.configuration, library.transport()); }
};

TEST_F(RenderHalt, HaltsEveryUnfinishedJobAndCancelsWhatHasARemoteID) {
  auto& bridge = library.bridge("B");
  library.insert(library.waitingJob(1));
  // The remote ID p7 differs from job number 2, so the DELETE path shows which of the two was
  // used.
  library.insert(library.inFlight(2, "B", "p7"));
  json reconnecting = library.waitingJob(3);
  reconnecting["status"] = "reconnecting";
  // A saved reference without a promptId means the job may have reached a server, yet there is no
  // ID to cancel, so its outcome stays unconfirmed.
  reconnecting["clientRef"] = jobID(3);
  library.insert(reconnecting);
  json unknown = library.waitingJob(4);
  unknown["status"] = "submission_unknown";
  unknown["clientRef"] = jobID(4);
  library.insert(unknown);
  // Jobs 5 to 7 have remote IDs too. A halt that picked jobs by ID alone would send extra DELETE
  // requests for them.
  json completed = library.inFlight(5, "B", "p5");
  completed["status"] = "completed";
  library.insert(completed);
  json failed = library.inFlight(6, "B", "p6");
  failed["status"] = "failed";
  library.insert(failed);
  json archived = library.inFlight(7, "B", "p8");
  archived["status"] = "running";
  archived["archivedAt"] = library.clock - 60;
  library.insert(archived);
  bridge.script("DELETE", "/jobs/p7", FakeBridgeReply::with(200, R"({"status":"cancelled"})"));

  halt();

  EXPECT_EQ(vb::test::trail(bridge), std::vector<std::string>{"DELETE /jobs/p7"});
  struct Expected {
    int job;
    const char* outcome;
  };
  for (const Expected& expected : std::vector<Expected>{{1, "not submitted"},
                                                        {2, "cancellation requested"},
                                                        {3, "unconfirmed: submission has no remote ID"},
                                                        {4, "unconfirmed: submission has no remote ID"}}) {
    SCOPED_TRACE(expected.job);
    const json stored = library.job(expected.job);
    EXPECT_EQ(stored["status"], "halted");
    EXPECT_EQ(stored["haltedAt"], library.clock.load());
    EXPECT_EQ(stored["haltCancellation"], expected.outcome);
    EXPECT_EQ(stored["message"], haltedMessage);
  }
  EXPECT_EQ(library.job(5), completed);
  EXPECT_EQ(library.job(6), failed);
  EXPECT_EQ(library.job(7), archived);
  EXPECT_TRUE(vb::renderingHalted(*library.engine));

  const auto afterFirst = allJobs();
  // With the clock moved on, a second halt that rewrote haltedAt would store a different value and
  // be noticed.
  library.clock = library.clock + 100;
  halt();
  EXPECT_EQ(allJobs(), afterFirst) << "halted jobs are left as they are";
  EXPECT_EQ(bridge.requests(), 1);
}

TEST_F(RenderHalt, AHaltedQueueTakesNoNewWorkAndResumingRestartsNothing) {
  auto& bridge = library.bridge("B");
  library.insert(library.waitingJob(1));
  library.insert(library.inFlight(2, "B", "p2"));
  halt();
  // Job 2 has a remote ID, so the halt itself contacts the bridge. Later checks compare with this
  // count, not with zero.
  const int requestsAfterHalt = bridge.requests();

  EXPECT_EQ(vb::test::failureMessage([&] {
              vb::enqueueRenders(*library.engine, vb::test::queueChapter, {vb::NativeRenderItem("take-9")}, {},
                                 "server:B", library.configuration);
            }),
            "Rendering is halted. Resume rendering in the Render Queue first.");

  // A job that arrives while halted is not given out.
  library.insert(library.waitingJob(3));
  EXPECT_FALSE(library.pumpAt(5));
  EXPECT_EQ(library.job(3)["status"], "waiting");
  EXPECT_EQ(bridge.requests(), requestsAfterHalt);

  EXPECT_EQ(vb::test::failureMessage([&] {
              vb::moveServerJobs(*library.engine, "B", "requeue", library.configuration, library.transport());
            }),
            "Resume rendering first.");

  vb::resumeRendering(*library.engine);
  EXPECT_FALSE(vb::renderingHalted(*library.engine));
  EXPECT_EQ(library.job(1)["status"], "halted");
  EXPECT_EQ(library.job(2)["status"], "halted");
}

TEST_F(RenderHalt, HaltingAnEmptyQueueOnlySetsTheHalt) {
  library.bridge("B");
  halt();
  EXPECT_TRUE(allJobs().empty());
  EXPECT_EQ(vb::renderSetting(*library.engine, "halted"), json(true));
  const auto settings = library.engine->find("native_settings", json::object());
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings.front(), json({{"_id", "rendering"}, {"halted", true}}));
  EXPECT_EQ(library.bridges["B"]->requests(), 0);
}

TEST_F(RenderHalt, AJobThatCompletesWhileItsCancellationIsOutKeepsItsResult) {
  auto& bridge = library.bridge("B");
  library.insert(library.inFlight(1, "B", "p1"));
  library.insert(library.inFlight(2, "B", "p2"));
  FakeBridgeReply held = FakeBridgeReply::with(200, R"({"status":"cancelled"})");
  // Holding the DELETE reply leaves a gap between the request and the stored outcome, in which the
  // test can change the job.
  held.hold = true;
  bridge.script("DELETE", "/jobs/p1", held);
  bridge.script("DELETE", "/jobs/p2", FakeBridgeReply::with(200));

  std::thread halting([&] { halt(); });
  while (bridge.holding() == 0) std::this_thread::yield();
  // The engine is free while the request is out: a status check finishes the job meanwhile.
  library.set(1, {{"status", "completed"}, {"completedAt", library.clock.load()}, {"file", "render-1.mp4"}});
  // Must come before join(), since the halting thread is waiting for this reply.
  bridge.release();
  halting.join();

  // The halt has to look at the stored job again after the reply; writing from its earlier copy
  // would lose the finished result.
  EXPECT_EQ(library.job(1)["status"], "completed");
  EXPECT_FALSE(library.job(1).contains("haltedAt"));
  EXPECT_EQ(library.job(2)["status"], "halted");
  EXPECT_EQ(library.job(2)["haltCancellation"], "cancellation requested");
}

TEST_F(RenderHalt, AnUnconfirmedCancellationIsKeptAsTheOutcome) {
  auto& bridge = library.bridge("B");
  library.insert(library.inFlight(1, "B", "p1"));
  // No server called Gone is set up, so the remote ID cannot be used for a request. The job is
  // halted all the same.
  json elsewhere = library.inFlight(2, "Gone", "p2");
  library.insert(elsewhere);
  bridge.script("DELETE", "/jobs/p1", FakeBridgeReply::with(500));

  halt();

  EXPECT_EQ(library.job(1)["haltCancellation"], "unconfirmed: HTTP 500");
  EXPECT_EQ(library.job(2)["haltCancellation"], "unconfirmed: original server or remote job ID unavailable");
  EXPECT_EQ(library.job(2)["status"], "halted");
}

}  // namespace

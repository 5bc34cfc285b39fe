/*
 * Covers the actions on queued and past renders: listing, moving, following group renames,
 * cancelling, reconnecting and hiding history, plus the search for takes. Tests build job
 * documents with render(), store them, call the function under test and read back the stored jobs
 * or the returned records. Besides the stored documents, the engine keeps RenderWorkers in memory,
 * which tells which jobs are being handled right now; several results depend on both. Derived
 * fixtures add servers to move to, a bridge that answers cancellations, or a chapter with takes.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderManagement.hpp"

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridgeReply;
using vb::test::jobID;

class RenderManagement : public ::testing::Test {
 protected:
  vb::test::RenderQueueLibrary library;
  vb::NativeEngine& engine() { return *library.engine; }

  // Reads the collection directly, without the restriction to render jobs that queueJobs applies,
  // so before-and-after comparisons cover other kinds of job too.
  std::vector<json> allJobs() { return engine().find("native_render_jobs", json::object()); }

  // Keys in extra win over the waiting job's own, the status included. update() replaces top-level
  // keys whole, so a plan passed in extra would discard the rest of the default plan.
  json render(int n, const std::string& status, json extra = json::object()) {
    json document = library.waitingJob(n);
    document["status"] = status;
    document.update(extra);
    return document;
  }

  // Keeps the order of the records, so comparing the result with a list checks sorting as well as
  // membership.
  static std::vector<std::string> ids(const std::vector<vb::NativeRenderJobRecord>& records) {
    std::vector<std::string> listed;
    for (const auto& record : records) listed.push_back(record.id);
    return listed;
  }

  // Gives access to the engine's in-memory worker state. The guard is held until change returns,
  // so the tests call the function under test outside it.
  template <class Change>
  void withWorkers(Change change) {
    auto guard = engine().serialise();
    change(engine().state<vb::RenderWorkers>());
  }
};

// ---- waiting jobs ----

TEST_F(RenderManagement, QueuedRendersListOnlyJobsNothingHasPickedUp) {
  // Jobs 1 to 3 are free to be listed. Each job from 4 to 12 has one thing that rules it out: a
  // saved reference, a remote ID, a submission time, a cancel request, an entry in the worker
  // state, another status or a halt time.
  const double at = library.clock.load();
  library.insert(render(1, "waiting", {{"createdAt", at - 10}}));
  json undated = render(2, "waiting");
  undated.erase("createdAt");
  library.insert(undated);
  library.insert(render(3, "waiting", {{"createdAt", at - 20}}));
  library.insert(render(4, "waiting", {{"clientRef", "r4"}}));
  library.insert(render(5, "waiting", {{"promptId", "p5"}}));
  library.insert(render(6, "waiting", {{"submittedAt", at - 1}}));
  library.insert(render(7, "waiting", {{"cancelRequested", true}}));
  // Jobs 8 to 10 are ordinary waiting jobs in the store; only the worker entries added below
  // exclude them.
  library.insert(render(8, "waiting"));
  library.insert(render(9, "waiting"));
  library.insert(render(10, "waiting"));
  library.insert(render(11, "queued"));
  library.insert(render(12, "waiting", {{"haltedAt", at}}));
  std::promise<void> running;
  // Fulfilled up front, so the shared future stored as job 10's task is ready and waiting on it
  // cannot block.
  running.set_value();
  withWorkers([&](vb::RenderWorkers& workers) {
    workers.working.insert(jobID(8));
    workers.submitting.insert(jobID(9));
    workers.tasks.emplace(jobID(10), running.get_future().share());
  });

  const auto listed = vb::queuedRenders(engine());

  // Cleared before the checks, because a failing ASSERT returns early and would leave entries for
  // work that no thread is doing.
  withWorkers([](vb::RenderWorkers& workers) {
    workers.working.clear();
    workers.submitting.clear();
    workers.tasks.clear();
  });
  // Oldest first, with the undated job ahead of the rest: job 3 was created 20 seconds before the
  // clock, job 1 only 10.
  EXPECT_EQ(ids(listed), (std::vector<std::string>{jobID(2), jobID(3), jobID(1)}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].takeNumber, 7);
  EXPECT_EQ(listed[1].note, "");
}

// Sets up group G with the enabled servers a and b, a disabled server outside any group, and fal
// rendering switched on. Moving takes no transport and only rewrites stored jobs, so nothing has
// to listen at these addresses.
class MovingJobs : public RenderManagement {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b"}) {
      vb::NativeRenderServer server;
      server.id = id;
      // Turns the ID into a capital letter: for b, 'b' - 'a' + 'A' is 'B', giving Bridge B. Names
      // that differ from the IDs show which of the two ends up in messages.
      server.name = std::string("Bridge ") + static_cast<char>(id[0] - 'a' + 'A');
      server.group = "G";
      server.address = "127.0.0.1:1";
      library.configuration.servers.push_back(server);
    }
    vb::NativeRenderServer off;
    off.id = "off";
    off.name = "Off";
    off.enabled = false;
    off.address = "127.0.0.1:2";
    library.configuration.servers.push_back(off);
    library.configuration.falRenderEnabled = true;
  }

  json falJob(int n) {
    json job = render(n, "waiting", {{"target", "server:fal"}});
    // Set inside the existing plan after render() has run, so the plan's other values survive.
    job["plan"]["provider"] = "fal";
    return job;
  }

  vb::NativeMovedRenders move(const std::vector<std::string>& jobIDs, const std::string& target) {
    return vb::moveQueuedRenders(engine(), jobIDs, target, library.configuration);
  }
};

TEST_F(MovingJobs, MovesWaitingJobsAndCountsTheRestAsSkipped) {
  library.insert(render(1, "waiting", {{"target", "group:G"}}));
  library.insert(render(2, "waiting", {{"target", "group:G"}}));
  library.insert(render(3, "waiting", {{"target", "group:G"}, {"clientRef", "r3"}, {"serverID", "b"}}));

  // Job 1 is listed twice but counted once, which gives 2 moved. Job 3 has a saved reference, so
  // it may already be at a server and is the 1 skipped.
  EXPECT_EQ(move({jobID(1), jobID(1), jobID(2), jobID(3)}, "server:a"), (vb::NativeMovedRenders{2, 1}));
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(library.job(n)["target"], "server:a");
    EXPECT_EQ(library.job(n)["serverID"], "a");
    EXPECT_EQ(library.job(n)["message"], "Moved to Bridge A. Waiting for a free slot.");
    EXPECT_EQ(library.job(n)["status"], "waiting");
  }
  EXPECT_EQ(library.job(3)["target"], "group:G");

  // A server target fixes serverID, while a group target removes it. A leftover ID would tie the
  // job to Bridge A although its target is now the whole group.
  EXPECT_EQ(move({jobID(1)}, "group:G"), (vb::NativeMovedRenders{1, 0}));
  EXPECT_FALSE(library.job(1).contains("serverID"));
  EXPECT_EQ(library.job(1)["target"], "group:G");
  EXPECT_EQ(library.job(1)["message"], "Moved to group G. Waiting for a free slot.");

  EXPECT_EQ(move({}, "server:b"), (vb::NativeMovedRenders{0, 0}));
  // An ID that matches no job is counted as skipped and is not an error.
  EXPECT_EQ(move({"no-such-job"}, "server:b"), (vb::NativeMovedRenders{0, 1}));
}

TEST_F(MovingJobs, AJobStaysWithTheKindOfTargetItWasPlannedFor) {
  library.insert(falJob(1));
  library.insert(render(2, "waiting", {{"target", "group:G"}}));

  // These targets are valid in themselves, so the mismatch with the job's plan counts as a skip
  // instead of failing the call.
  EXPECT_EQ(move({jobID(1)}, "server:a"), (vb::NativeMovedRenders{0, 1}));
  EXPECT_EQ(move({jobID(1)}, "group:G"), (vb::NativeMovedRenders{0, 1}));
  EXPECT_EQ(move({jobID(2)}, "server:fal"), (vb::NativeMovedRenders{0, 1}));
  EXPECT_EQ(library.job(1)["target"], "server:fal");
  EXPECT_EQ(library.job(2)["target"], "group:G");

  // Moving a job to the target it already has still counts as moved, and it fills in serverID.
  EXPECT_EQ(move({jobID(1)}, "server:fal"), (vb::NativeMovedRenders{1, 0}));
  EXPECT_EQ(library.job(1)["serverID"], "fal");
}

TEST_F(MovingJobs, RefusesATargetThatCannotTakeRenders) {
  library.insert(render(1, "waiting", {{"target", "group:G"}}));
  const auto before = allJobs();
  // Covers a target without a known prefix, an empty one, a disabled server, an unknown server, an
  // unknown group and a group without a name. Each fails the whole call before a job is changed,
  // unlike a job that cannot move, which is only counted.
  for (const std::string target : {"x", "", "server:off", "server:nobody", "group:Nobody", "group:"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(vb::test::failureMessage([&] { move({jobID(1)}, target); }),
              "Choose an enabled render server or group.");
  }
  EXPECT_EQ(allJobs(), before);
}

// ---- group renames ----

TEST_F(RenderManagement, RenamedGroupsCarryTheirUnfinishedJobs) {
  // The flag says whether a job with that status should follow the rename. Finished and halted
  // jobs keep the old group name.
  const std::vector<std::pair<std::string, bool>> jobs = {
      {"waiting", true}, {"running", true}, {"reconnecting", true}, {"completed", false},
      {"cancelled", false}, {"halted", false}};
  for (std::size_t i = 0; i < jobs.size(); ++i)
    library.insert(render(static_cast<int>(i) + 1, jobs[i].first, {{"target", "group:A"}}));
  library.insert(render(7, "running", {{"target", "group:A"}, {"archivedAt", library.clock.load()}}));
  library.insert(render(8, "waiting", {{"target", "group:C"}}));
  // Inserted by hand because render() builds render jobs only. Renames apply to video jobs as
  // well, so the 4 below is three renders plus this one.
  library.engine->command({{"insert", "native_render_jobs"},
                           {"documents", json::array({{{"_id", "video-1"}, {"kind", "video"}, {"status", "running"},
                                                       {"target", "group:A"}}})}});

  EXPECT_EQ(vb::retargetRenderJobs(engine(), {{"A", "B"}}), 4);

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].first);
    EXPECT_EQ(library.job(static_cast<int>(i) + 1)["target"], jobs[i].second ? "group:B" : "group:A");
  }
  EXPECT_EQ(library.job(7)["target"], "group:A") << "archived";
  EXPECT_EQ(library.job(8)["target"], "group:C");
  EXPECT_EQ(engine().find("native_render_jobs", {{"_id", "video-1"}}).front()["target"], "group:B");
  EXPECT_EQ(vb::retargetRenderJobs(engine(), {{"Nobody", "B"}}), 0);
}

TEST_F(RenderManagement, SwappedGroupNamesMoveEachJobOnce) {
  library.insert(render(1, "waiting", {{"target", "group:A"}}));
  library.insert(render(2, "waiting", {{"target", "group:B"}}));
  // Each job is matched by the target it had at the start. Applying the renames one after the
  // other would take job 1 from A to B and back to A, leaving both jobs in group A.
  EXPECT_EQ(vb::retargetRenderJobs(engine(), {{"A", "B"}, {"B", "A"}}), 2);
  EXPECT_EQ(library.job(1)["target"], "group:B");
  EXPECT_EQ(library.job(2)["target"], "group:A");
}

TEST_F(RenderManagement, NoRenamesReadNothing) {
  // With the engine closed a read would fail, so the result 0 shows that an empty rename list
  // returns before touching the store.
  engine().close();
  EXPECT_EQ(vb::retargetRenderJobs(engine(), {}), 0);
}

// ---- history ----

TEST_F(RenderManagement, HistoryListsByFilterNewestFirst) {
  const double at = library.clock.load();
  library.insert(render(1, "completed", {{"createdAt", at - 30}}));
  // Archiving does not take a job out of the history; historyDeletedAt, set on job 3, does.
  library.insert(render(2, "completed", {{"createdAt", at - 10}, {"archivedAt", at}}));
  library.insert(render(3, "completed", {{"createdAt", at - 5}, {"historyDeletedAt", at}}));
  library.insert(render(4, "failed", {{"createdAt", at - 20}}));
  // Without a creation time this job sorts last here, whereas the list of queued renders puts such
  // a job first.
  json undated = render(5, "waiting");
  undated.erase("createdAt");
  library.insert(undated);
  library.insert(render(6, "running", {{"createdAt", at - 1}}));
  json noStatus = render(7, "x", {{"createdAt", at - 2}});
  noStatus.erase("status");
  library.insert(noStatus);
  json otherChapter = render(8, "completed", {{"createdAt", at}});
  // The newest job of all belongs to another chapter, so it should lead the list only when no
  // chapter is given.
  otherChapter["chapter"] = "4c6a0f1e-0000-4000-8000-000000000001";
  library.insert(otherChapter);

  const std::optional<std::string> chapter = vb::test::queueChapter;
  EXPECT_EQ(ids(vb::renderHistory(engine(), chapter, "success")), (std::vector<std::string>{jobID(2), jobID(1)}));
  EXPECT_EQ(ids(vb::renderHistory(engine(), chapter, "errors")), (std::vector<std::string>{jobID(4)}));
  EXPECT_EQ(ids(vb::renderHistory(engine(), chapter, "active")),
            (std::vector<std::string>{jobID(6), jobID(7), jobID(5)}));
  // A filter word other than success, errors or active does not restrict by status. Hidden job 3
  // is left out even so.
  EXPECT_EQ(ids(vb::renderHistory(engine(), chapter, "everything")),
            (std::vector<std::string>{jobID(6), jobID(7), jobID(2), jobID(4), jobID(1), jobID(5)}));
  EXPECT_EQ(ids(vb::renderHistory(engine(), std::nullopt, "success")),
            (std::vector<std::string>{jobID(8), jobID(2), jobID(1)}));
  // An empty chapter ID is not the same as no chapter: it is matched as an ID and finds nothing.
  EXPECT_TRUE(vb::renderHistory(engine(), std::string(), "all").empty());
  EXPECT_EQ(vb::renderHistory(engine(), chapter, "active")[1].status, "waiting") << "no status reads as waiting";
}

TEST_F(RenderManagement, DeletingHistoryHidesFinishedJobsOnly) {
  // The four error statuses come first, so jobs 1 to 4 are exactly those that the errors scope
  // should hide.
  const std::vector<std::string> statuses = {"failed",    "error",     "submission_unknown", "terminal_unknown",
                                             "completed", "cancelled", "waiting",            "running"};
  for (std::size_t i = 0; i < statuses.size(); ++i) library.insert(render(static_cast<int>(i) + 1, statuses[i]));
  // Jobs 9 and 10 have unfinished statuses, but being archived or halted makes them count as
  // finished when all history is deleted.
  library.insert(render(9, "running", {{"archivedAt", library.clock.load()}}));
  library.insert(render(10, "waiting", {{"haltedAt", library.clock.load()}}));
  const std::string chapter = vb::test::queueChapter;

  EXPECT_EQ(vb::test::failureMessage([&] { vb::deleteRenderHistory(engine(), chapter, "x"); }),
            "Choose errors or all history.");
  EXPECT_EQ(vb::deleteRenderHistory(engine(), chapter, "errors"), 4);
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(library.job(n).contains("historyDeletedAt"), n <= 4);
  }
  EXPECT_EQ(library.job(1)["historyDeletedAt"], library.clock.load());
  // Jobs that are already hidden are not counted again, so repeating the call gives 0.
  EXPECT_EQ(vb::deleteRenderHistory(engine(), chapter, "errors"), 0);

  // The four are jobs 5, 6, 9 and 10. Jobs 7 and 8 are still in progress and have to stay visible.
  EXPECT_EQ(vb::deleteRenderHistory(engine(), chapter, "all"), 4) << "completed, cancelled, archived and halted";
  EXPECT_FALSE(library.job(7).contains("historyDeletedAt"));
  EXPECT_FALSE(library.job(8).contains("historyDeletedAt"));
  EXPECT_EQ(ids(vb::renderHistory(engine(), chapter, "all")), (std::vector<std::string>{jobID(7), jobID(8)}));
}

// ---- cancelling ----

class CancellingRenders : public RenderManagement {
 protected:
  // Refers to a bridge owned by the library. The base class part, library included, is constructed
  // before this member, so the reference is valid from the start.
  vb::test::FakeBridge& bridge = library.bridge("B");

  void cancel(int n) { vb::cancelRender(engine(), jobID(n), library.configuration, library.transport()); }
};

TEST_F(CancellingRenders, AJobNeverSentIsCancelledAtOnce) {
  // With neither a remote ID nor a saved reference there is nothing to stop elsewhere, so the job
  // goes straight to cancelled without a request.
  library.insert(library.waitingJob(1));
  cancel(1);
  const json stored = library.job(1);
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["cancelRequested"], true);
  EXPECT_EQ(stored["message"], "Cancelled before submission.");
  EXPECT_EQ(bridge.requests(), 0);

  EXPECT_EQ(vb::test::failureMessage([&] { cancel(1); }), "This render has finished or was archived.");
  // An unknown job gives the same message as one that has already ended.
  EXPECT_EQ(vb::test::failureMessage([&] { cancel(99); }), "This render has finished or was archived.");
}

TEST_F(CancellingRenders, ASentJobIsAskedToStopAtItsServer) {
  struct Case {
    int status;
    const char* message;
  };
  // Both replies leave the job in cancel_requested, because even a 200 only says that the request
  // arrived. The message alone tells the two apart.
  const std::vector<Case> cases = {
      {500, "Cancellation not yet confirmed (unconfirmed: HTTP 500); status checks continue."},
      {200, "Cancellation sent; waiting for the rendering server to confirm."}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ++n;
    // Job 1 gets p2 and job 2 gets p3, so a request path built from the job number would not
    // match.
    const std::string promptID = "p" + std::to_string(n + 1);
    library.insert(library.inFlight(n, "B", promptID));
    bridge.script("DELETE", "/jobs/" + promptID, FakeBridgeReply::with(c.status));
    // Moves time on for each case, so cancellationSentAt has to come from this cancellation.
    library.clock = library.clock + 10;
    cancel(n);
    const json stored = library.job(n);
    EXPECT_EQ(stored["status"], "cancel_requested");
    EXPECT_EQ(stored["cancelRequested"], true);
    EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
    EXPECT_EQ(stored["message"], c.message);
    // The remote ID has to survive, since the later status checks need it to ask about the job.
    EXPECT_EQ(stored["promptId"], promptID);
    EXPECT_EQ(vb::test::seen(bridge, "DELETE", "/jobs/" + promptID).size(), 1u);
  }
}

TEST_F(CancellingRenders, AJobWithOnlyASavedReferenceWaitsForTheStatusChecks) {
  json pending = library.waitingJob(1);
  pending["status"] = "reconnecting";
  pending["clientRef"] = jobID(1);
  pending["serverID"] = "B";
  library.insert(pending);
  cancel(1);
  const json stored = library.job(1);
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["cancelRequested"], true);
  EXPECT_EQ(stored["message"], "Cancellation requested; it is sent once the saved submission is found.");
  // Nothing has been sent yet, and a time here would claim that it had.
  EXPECT_FALSE(stored.contains("cancellationSentAt"));
  EXPECT_EQ(bridge.requests(), 0);
}

TEST_F(CancellingRenders, NoStatusCheckSendsASecondCancellationWhileTheFirstIsOut) {
  library.insert(library.inFlight(1, "B", "p1"));
  FakeBridgeReply held = FakeBridgeReply::with(200);
  held.hold = true;
  bridge.script("DELETE", "/jobs/p1", held);

  std::thread cancelling([&] { cancel(1); });
  while (bridge.holding() == 0) std::this_thread::yield();
  // Runs a status pass while the DELETE is still unanswered. The job is marked as being worked on
  // at that point, so the pass has to leave it alone; the exact request list below rules out a
  // second DELETE and a status request alike.
  library.pumpAt(60);
  bridge.release();
  cancelling.join();

  EXPECT_EQ(vb::test::trail(bridge), std::vector<std::string>{"DELETE /jobs/p1"});
  EXPECT_EQ(library.job(1)["message"], "Cancellation sent; waiting for the rendering server to confirm.");
  // The mark has to be gone once the cancellation ends, or the job would go on looking busy and a
  // reconnect would be refused.
  withWorkers([](vb::RenderWorkers& workers) { EXPECT_TRUE(workers.working.empty()); });
}

// ---- reconnecting ----

TEST_F(RenderManagement, ReconnectRefusesWhatItCannotLink) {
  library.insert(render(1, "failed"));
  library.insert(render(2, "running", {{"promptId", "p2"}}));
  // Makes job 2 look busy, so it is refused even though its remote ID is valid.
  withWorkers([](vb::RenderWorkers& workers) { workers.working.insert(jobID(2)); });
  const auto before = allJobs();
  struct Case {
    int job;
    std::optional<std::string> promptID;
    const char* message;
  };
  // An ID of 129 characters is one too long, and a leading space is refused instead of trimmed. A
  // missing and an empty ID are treated alike, and fail here because job 1 has nothing saved to
  // fall back on.
  const std::vector<Case> cases = {
      {99, "p1", "Choose a remote render job."},
      {2, "p2", "This job is communicating. Other jobs continue; try again shortly."},
      {1, "bad id", "Enter a valid remote prompt ID."},
      {1, std::string(129, 'a'), "Enter a valid remote prompt ID."},
      {1, " p1", "Enter a valid remote prompt ID."},
      {1, std::nullopt, "Enter the remote prompt ID to link this job."},
      {1, "", "Enter the remote prompt ID to link this job."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(vb::test::failureMessage([&] { vb::reconnectRender(engine(), jobID(c.job), c.promptID, std::nullopt); }),
              c.message);
  }
  withWorkers([](vb::RenderWorkers& workers) { workers.working.clear(); });
  EXPECT_EQ(allJobs(), before);

  // 126 letters plus two characters make 128, the longest ID accepted; the ending shows that
  // underscore and hyphen are allowed.
  const std::string longest = std::string(126, 'a') + "_-";
  vb::reconnectRender(engine(), jobID(1), longest, std::string("B"));
  EXPECT_EQ(library.job(1)["promptId"], longest);
  EXPECT_EQ(library.job(1)["serverID"], "B");
}

TEST_F(RenderManagement, ReconnectKeepsASavedReference) {
  library.insert(render(1, "cancel_requested", {{"clientRef", "r1"}, {"serverID", "B"}}));
  // Empty strings count as not given, so the saved reference and server are kept. The reference is
  // enough to find the job, and no remote ID is made up for it.
  vb::reconnectRender(engine(), jobID(1), std::string(), std::string());
  const json stored = library.job(1);
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["clientRef"], "r1");
  EXPECT_EQ(stored["serverID"], "B");
  EXPECT_FALSE(stored.contains("promptId"));
}

TEST_F(RenderManagement, ReconnectBringsAnArchivedFailedJobBack) {
  library.insert(render(1, "failed",
                        {{"promptId", "p1"}, {"archivedAt", library.clock.load()}, {"haltedAt", library.clock.load()},
                         {"nextCheckAt", library.clock.load() + 100}, {"communicationErrors", 3},
                         {"cancelRequested", true}}));
  EXPECT_TRUE(vb::renderHistory(engine(), vb::test::queueChapter, "active").empty());

  vb::reconnectRender(engine(), jobID(1), std::nullopt, std::nullopt);

  // Built from the same base document, so the comparison covers every field. Reconnecting drops
  // archivedAt and haltedAt, resets the check times, and keeps the error count and the cancel
  // request.
  json expected = render(1, "reconnecting",
                         {{"promptId", "p1"}, {"communicationErrors", 3}, {"cancelRequested", true},
                          {"message", "Reconnecting to the saved remote job. No new render will be submitted."}});
  expected["nextCheckAt"] = 0;
  expected["lastPollAt"] = 0;
  const json stored = library.job(1);
  EXPECT_EQ(stored, expected);
  // JSON equality treats 0 and 0.0 as the same, so the stored number type needs a check of its
  // own.
  EXPECT_TRUE(stored["nextCheckAt"].is_number_integer());
  EXPECT_TRUE(stored["lastPollAt"].is_number_integer());
  EXPECT_EQ(ids(vb::renderHistory(engine(), vb::test::queueChapter, "active")), std::vector<std::string>{jobID(1)});
}

// ---- finding takes ----

class FilteringTakes : public RenderManagement {
 protected:
  // Times follow from the number: take 7 runs from 14 to 16. Every take shares the same text
  // unless extra replaces it, so one query can match them all.
  static json take(int number, const std::string& title, json extra = json::object()) {
    json shot = {{"id", "take-" + std::to_string(number)},
                 {"number", number},
                 {"title", title},
                 {"role", "NARRATOR"},
                 {"mode", "VOICE_OVER"},
                 {"start", number * 2.0},
                 {"end", number * 2.0 + 2},
                 {"text", "The tide came in."}};
    shot.update(extra);
    return shot;
  }

  // A null value leaves the shots key out altogether, which is not the same as storing an empty
  // list.
  void chapter(const json& shots) {
    json document = {{"_id", vb::test::queueChapter}, {"title", "Dune"}, {"chapter", "Chapter 1"},
                     {"keyframes", json::array()}};
    if (!shots.is_null()) document["shots"] = shots;
    vb::save(engine(), document, 0);
  }

  std::vector<std::int64_t> numbers(const std::string& query) {
    std::vector<std::int64_t> found;
    for (const vb::Take& take : vb::filterTakes(engine(), vb::test::queueChapter, query)) found.push_back(take.number);
    return found;
  }
};

TEST_F(FilteringTakes, FindsTakesByNumberOrByTheirTexts) {
  chapter(json::array({take(7, "ZOE at the door"), take(9, "Room 07"), take(3, "A quiet road"),
                       take(70, "Harbour", {{"visual", "Zoë waves from the pier"}}),
                       take(5, "Dawn", {{"role", "Zoey"}, {"mode", "DIALOGUE"}})}));
  struct Case {
    const char* query;
    std::vector<std::int64_t> expected;
  };
  // A number matches whole, plain or padded to three digits, so 7 and 007 find take 7 but not take
  // 70. Query 7 also finds take 9 through its title Room 07, and 07 finds it by that text alone.
  // Letter case is ignored but accents are not: zoe matches ZOE and Zoey, while ZOË matches only
  // Zoë. Surrounding white space is dropped, a blank query keeps every take, and results stay in
  // chapter order.
  const std::vector<Case> cases = {
      {"7", {7, 9}},
      {"007", {7}},
      {"07", {9}},
      {"070", {70}},
      {"zoe", {7, 5}},
      {"ZOË", {70}},
      {"  \n", {7, 9, 3, 70, 5}},
      {"", {7, 9, 3, 70, 5}},
      {" quiet\t", {3}},
      {"dialogue", {5}},
      {"TIDE", {7, 9, 3, 70, 5}},
      {"nowhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(numbers(c.query), c.expected);
  }
  const auto found = vb::filterTakes(engine(), vb::test::queueChapter, "007");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], take(7, "ZOE at the door").get<vb::Take>());
}

TEST_F(FilteringTakes, AChapterWithoutTakesFindsNothing) {
  chapter(json());
  // No takes is an empty result, whereas a chapter that does not exist is a failure.
  EXPECT_TRUE(numbers("").empty());
  EXPECT_EQ(vb::test::failureMessage([&] { vb::filterTakes(engine(), "4c6a0f1e-0000-4000-8000-000000000009", ""); }),
            "Chapter not found.");
}

TEST_F(FilteringTakes, AKeptTakeThatCannotBeReadFailsTheSearch) {
  // ROLEMARK is a distinctive value, so the text replacement below changes the role key of this
  // take and leaves take 7 readable.
  chapter(json::array({take(7, "Fine"), take(8, "Broken", {{"role", "ROLEMARK"}})}));
  // The chapter loses the take's role outside the studio (saving refuses such a take).
  library.sql(R"(UPDATE documents SET body = replace(body, 'role\":\"ROLEMARK', 'rolx\":\"ROLEMARK')
                 WHERE collection = 'native_parts')");
  // Decoding the same take without its role gives the expected failure text, so the test does not
  // spell out the decoder's wording.
  json broken = take(8, "Broken");
  broken.erase("role");
  const std::string decoding = vb::test::failureMessage([&] { broken.get<vb::Take>(); });
  // Guards the comparison below: if decoding did not fail, both sides could read as no failure and
  // agree without proving anything.
  ASSERT_NE(decoding, "(no failure)");
  EXPECT_EQ(vb::test::failureMessage([&] { numbers("Broken"); }), decoding);
  EXPECT_EQ(numbers("Fine"), std::vector<std::int64_t>{7}) << "a take that is not kept is not read";
}

}  // namespace

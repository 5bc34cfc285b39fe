/*
 * Covers checkVastIdle, which tells a callback whether a server is busy and when its last job
 * completed, and returns the callback's answer. While the callback runs, the server is held for
 * the render workers and for the video queue, so other work is turned away. The answer false puts
 * the earlier holds back; true leaves both holds indefinite, and so does an exception, which
 * passes on to the caller. The fixture records the facts given and reaches the two hold tables in
 * the engine's state.
 */
#include "VellumbrightCore/Bridge/NativeVastIdleCheck.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"
#include "VellumbrightCore/Bridge/NativeVideoSubmission.hpp"
#include "VellumbrightCore/Bridge/VideoJobLibrary.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace vb {

// Printed in failure messages of EXPECT_EQ on the facts.
struct IdleFacts {
  bool busy = false;
  // Empty when no completed job of the server is known.
  std::optional<double> completedAt;
  bool operator==(const IdleFacts&) const = default;
};
// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as IdleFacts.
void PrintTo(const IdleFacts& facts, std::ostream* out) {
  *out << "busy " << facts.busy << ", completedAt "
       << (facts.completedAt ? std::to_string(*facts.completedAt) : std::string("none"));
}

namespace {

using nlohmann::json;
using test::VideoJobLibrary;

class VastIdleCheckTest : public ::testing::Test {
 protected:
  // The facts the operation was given; the operation answers `answer`.
  std::optional<IdleFacts> check(const std::optional<std::string>& address, bool answer = false) {
    // Stays empty when the operation is not called, which tells a refused check from one that ran.
    std::optional<IdleFacts> given;
    checkVastIdle(*video.library.engine, "s1", address, [&](bool busy, std::optional<double> completedAt) {
      given = IdleFacts{busy, completedAt};
      return answer;
    });
    return given;
  }

  // Returns the live table, so a test can plant or remove a hold. Render holds are keyed by server
  // id and video holds by address; the value is the time at which the hold ends.
  std::map<std::string, double, std::less<>>& renderHolds() {
    return video.library.engine->state<RenderWorkers>().unavailable;
  }
  std::map<std::string, double, std::less<>>& videoHolds() {
    return video.library.engine->state<BridgeVideoJobs>().unavailableServers;
  }

  VideoJobLibrary video;
};

TEST_F(VastIdleCheckTest, TheOperationLearnsWhetherAJobHoldsTheServerAndWhenItsLastJobCompleted) {
  struct Case {
    const char* name;
    std::vector<json> jobs;
    // Whether the check is told the bridge's address. A video job that stores an endpoint but no
    // serverID can be tied to s1 through nothing else.
    bool withAddress;
    IdleFacts expected;
  };
  const std::string bridge = "http://10.0.0.9:8189";
  // In the second case 2000 wins over 1000, while 3000 belongs to a failed job and 4000 to another
  // server; the times mix integers and a real number, and both must be read. A server stays busy
  // while a job might still run on it: an unconfirmed cancellation, a lost answer and a missing
  // status all count, a saved result does not.
  const std::vector<Case> cases = {
      {"no job", {}, true, {false, std::nullopt}},
      {"two completed and a later failed one",
       {{{"serverID", "s1"}, {"status", "completed"}, {"completedAt", 1000}},
        {{"serverID", "s1"}, {"status", "completed"}, {"completedAt", 2000.0}},
        {{"serverID", "s1"}, {"status", "failed"}, {"completedAt", 3000}},
        {{"serverID", "s2"}, {"status", "completed"}, {"completedAt", 4000}}},
       true,
       {false, 2000}},
      {"a cancellation not yet confirmed",
       {{{"serverID", "s1"}, {"status", "cancelled"}, {"haltCancellation", "unconfirmed: HTTP 500"}}},
       true,
       {true, std::nullopt}},
      {"a failover cancellation not yet confirmed",
       {{{"serverID", "s1"}, {"status", "queued"}, {"failoverCancellation", "unconfirmed: no answer"}}},
       false,
       {true, std::nullopt}},
      {"a submission whose answer was lost",
       {{{"serverID", "s1"}, {"status", "submission_unknown"}}},
       false,
       {true, std::nullopt}},
      {"a saved result", {{{"serverID", "s1"}, {"status", "result-saved"}}}, false, {false, std::nullopt}},
      {"a job without status", {{{"serverID", "s1"}}}, false, {true, std::nullopt}},
      {"a download", {{{"serverID", "s1"}, {"status", "downloading"}}}, false, {true, std::nullopt}},
      {"a video job named by its address",
       {{{"kind", "video"}, {"endpoint", bridge}, {"status", "queued"}}},
       true,
       {true, std::nullopt}},
      {"a video job named by its address, checked without one",
       {{{"kind", "video"}, {"endpoint", bridge}, {"status", "queued"}}},
       false,
       {false, std::nullopt}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A new library for each case, because jobs left from the case before would change the facts.
    VideoJobLibrary library;
    int n = 0;
    for (json job : item.jobs) {
      job["_id"] = "job-" + std::to_string(n++);
      if (!job.contains("kind")) job["kind"] = "render";
      library.insertJob(job);
    }
    std::optional<IdleFacts> given;
    // Written out because the fixture's check() works on the fixture's own library.
    const bool result = checkVastIdle(*library.library.engine, "s1",
                                      item.withAddress ? std::optional<std::string>(bridge) : std::nullopt,
                                      [&](bool busy, std::optional<double> completedAt) {
                                        given = IdleFacts{busy, completedAt};
                                        return false;
                                      });
    EXPECT_FALSE(result);
    EXPECT_EQ(given, std::optional<IdleFacts>(item.expected));
  }
}

TEST_F(VastIdleCheckTest, WhileTheOperationDecidesTheServerGetsNoNewWork) {
  // The address of the running fake bridge, so that a request sent despite the hold would be
  // counted.
  const std::string address = video.bridge.base();
  // The waiting job targets server:s1, so the configured server must carry the same id as the one
  // being checked.
  video.configuration.servers[0].id = "s1";
  video.insertJob(video.waitingJob("waiting-1", 1, "server:s1"));
  bool secondCalled = false;
  std::optional<bool> second;
  std::string submission;

  const bool result = checkVastIdle(*video.library.engine, "s1", address, [&](bool, std::optional<double>) {
    // The inner check must be refused without calling its operation. That operation would answer
    // true, so a false result cannot have come from it.
    second = checkVastIdle(*video.library.engine, "s1", address, [&](bool, std::optional<double>) {
      secondCalled = true;
      return true;
    });
    // A direct submission is turned away with a message, unlike the queued job, which simply goes
    // on waiting.
    submission = test::failureMessage([&] {
      submitVideo(*video.library.engine, test::chapterA, VideoJobLibrary::takeID(0), address, "comfy", std::nullopt,
                  std::nullopt, std::nullopt, video.credentials(), {});
    });
    dispatchVideoQueue(*video.library.engine, video.configuration, video.credentials(), {});
    EXPECT_EQ(renderHolds().at("s1"), RenderWorkers::heldIndefinitely);
    return false;
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(second, std::optional<bool>(false));
  EXPECT_FALSE(secondCalled);
  EXPECT_EQ(submission, "Vast idle cleanup is checking servers. Retry shortly.");
  // Counted before the dispatch below, which does send a request.
  EXPECT_EQ(video.bridge.requests(), 0);
  EXPECT_EQ(video.job("waiting-1")["status"], "waiting-local");
  EXPECT_FALSE(video.library.engine->state<RenderWorkers>().vastIdleCleanup);

  // Once the check is over the server takes work again.
  dispatchVideoQueue(*video.library.engine, video.configuration, video.credentials(), {});
  EXPECT_EQ(video.submitted(), std::vector<std::string>{"waiting-1"});
}

TEST_F(VastIdleCheckTest, TheHoldsGoBackWhenTheServerStaysAndStayWhenItGoes) {
  const std::string address = "http://10.0.0.9:8189";
  // A hold with an end, 100 s ahead, can be told from the indefinite one the check places.
  const double until = video.library.clock + 100;

  // Just the render hold exists beforehand, so that one returns with its old time and the check's
  // own video hold is erased.
  renderHolds()["s1"] = until;
  check(address, false);
  EXPECT_EQ(renderHolds().at("s1"), until);
  EXPECT_FALSE(videoHolds().contains(address));

  // The same the other way round, with a hold on the address and none on the id.
  renderHolds().erase("s1");
  videoHolds()[address] = until;
  check(address, false);
  EXPECT_FALSE(renderHolds().contains("s1"));
  EXPECT_EQ(videoHolds().at(address), until);

  // Both tables now hold the limited time, and the answer true must replace it in both.
  renderHolds()["s1"] = until;
  check(address, true);
  EXPECT_EQ(renderHolds().at("s1"), RenderWorkers::heldIndefinitely);
  EXPECT_EQ(videoHolds().at(address), RenderWorkers::heldIndefinitely);
}

TEST_F(VastIdleCheckTest, AFailingOperationKeepsTheServerHeldAndEndsTheCheck) {
  const std::string address = "http://10.0.0.9:8189";
  // A failed operation does not tell whether the server is gone, so it must not be given work, and
  // the caller has to see the error.
  EXPECT_THROW(checkVastIdle(*video.library.engine, "s1", address,
                             [](bool, std::optional<double>) -> bool { throw std::runtime_error("offline"); }),
               std::runtime_error);
  EXPECT_EQ(renderHolds().at("s1"), RenderWorkers::heldIndefinitely);
  EXPECT_EQ(videoHolds().at(address), RenderWorkers::heldIndefinitely);
  // The mark of a running check must be cleared on the way out of the exception too; otherwise
  // this call would be refused and give no facts.
  EXPECT_TRUE(check(address).has_value()) << "a later check runs";
}

}  // namespace
}  // namespace vb

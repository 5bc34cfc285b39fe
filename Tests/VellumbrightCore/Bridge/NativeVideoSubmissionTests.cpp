/*
 * Checks how one video job is sent: the keyframe is uploaded, then a single job request carries
 * the local job id as its client reference. submitVideo sends at once, while enqueueVideo and
 * dispatchVideoQueue reach the same steps through the queue. The job is stored before any request
 * leaves, so each failure ends up as a status on it: failed when nothing can have started,
 * submission-unknown when the bridge may have accepted it, waiting-local when a queued job can try
 * again. Tests observe requests as they arrive through watch, and replace single answers with
 * script.
 */
#include "VellumbrightCore/Bridge/NativeVideoSubmission.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"
#include "VellumbrightCore/Bridge/VideoJobLibrary.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::FakeBridgeReply;

// The general text stored on a failed job; the caller may get a more exact message for the same
// failure.
const char* const rejected = "The bridge rejected the request or upload failed. Check the configuration before retrying.";
// Stored when the bridge may hold the job already, so it has to be looked up by its reference and
// not requested again.
const char* const unknown =
    "Connection interrupted. Recovering the existing request by client reference; no duplicate will be submitted.";

class VideoSubmissionTest : public ::testing::Test {
 protected:
  // Submits take 0 at once to the fake bridge as a new job; the failure's message, if any.
  std::string submitDirectly(const NativeVideoSend& send = {}, int take = 0) {
    // With an empty send the requests still reach the fake bridge; a test passes its own to
    // reroute them.
    return test::failureMessage([&] {
      submitVideo(*video.library.engine, chapterA, test::VideoJobLibrary::takeID(take), video.bridge.address(),
                  "render-server-box", std::nullopt, std::nullopt, std::nullopt, video.credentials(), send);
    });
  }
  std::string enqueue(int take = 0) {
    return test::failureMessage([&] {
      enqueueVideo(*video.library.engine, chapterA, test::VideoJobLibrary::takeID(take), "server:box",
                   video.configuration, video.credentials());
    });
  }
  void dispatch() { dispatchVideoQueue(*video.library.engine, video.configuration, video.credentials(), {}); }

  test::VideoJobLibrary video;
};

TEST_F(VideoSubmissionTest, UploadsTheKeyframeOnceThenRequestsTheJobOnceUnderItsSavedReference) {
  std::optional<std::string> statusWhenRequested;
  // Runs while the request is being handled, so it sees the status stored at that moment; after
  // the dispatch it would already be queued.
  video.watch = [&](const test::FakeBridgeRequest& request) {
    if (request.path == "/v1/jobs") {
      const auto stored = video.jobs();
      // If the job were not stored yet, the optional would stay empty and the comparison below
      // would fail.
      if (stored.size() == 1) statusWhenRequested = stored[0].value("status", "");
    }
  };
  ASSERT_EQ(enqueue(), "(no failure)");
  dispatch();

  const auto log = video.bridge.log();
  ASSERT_EQ(log.size(), 2u);
  const auto& upload = log[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, "/v1/uploads");
  EXPECT_EQ(upload.apiKey, test::VideoJobLibrary::key);
  ASSERT_EQ(upload.parts.size(), 1u);
  EXPECT_EQ(upload.parts[0].name, "file");
  EXPECT_EQ(upload.parts[0].filename, "k0.png");
  EXPECT_EQ(upload.parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(upload.parts[0].content, "PNG0");
  // The boundary is generated, so only its form is matched. An absent header becomes an empty
  // string and fails the match instead of throwing.
  EXPECT_TRUE(platform::Regex("^multipart/form-data; boundary=vellumbright-[0-9A-F-]{36}$").search(upload.contentType.value_or("")))
      << upload.contentType.value_or("");

  const auto job = video.jobs().at(0);
  const auto& request = log[1];
  EXPECT_EQ(request.path, "/v1/jobs");
  EXPECT_EQ(request.contentType, "application/json");
  EXPECT_EQ(request.apiKey, test::VideoJobLibrary::key);
  const json body = json::parse(request.body);
  // The image is "in-k0.png" although the file went up as "k0.png": the job must use the bridge's
  // name for it. The client_ref is the stored job's own id.
  EXPECT_EQ(body, (json{{"workflow", "i2v"},
                        {"image", "in-k0.png"},
                        {"prompt", "Sunrise over the bay"},
                        {"duration_seconds", 4.5},
                        {"aspect_ratio", "16:9"},
                        {"client_ref", job["_id"]}}));
  EXPECT_TRUE(body["duration_seconds"].is_number_float());
  EXPECT_EQ(statusWhenRequested, "submitting") << "the client reference is saved before the request leaves";
  EXPECT_EQ(job["status"], "queued");
  // The bridge's id is kept beside the local one, which remains the job's key.
  EXPECT_EQ(job["remoteID"], "remote-" + job["_id"].get<std::string>());
  EXPECT_EQ(job["message"], "Submitted to the bridge. Results will download automatically while the engine is running.");
  EXPECT_EQ(job["serverID"], "box");
}

TEST_F(VideoSubmissionTest, AnEmptyKeySendsNoKeyHeader) {
  test::FakeBridge open;
  open.rule([](const test::FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
    if (request.path == "/v1/uploads") return FakeBridgeReply::with(200, R"({"filename":"in.png"})");
    return FakeBridgeReply::with(200, R"({"id":"r1"})");
  });
  // Covers both an account with no stored key and one whose stored key is blank.
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The optional is tested for presence, not content, so a blank key goes with take-1 and a
    // missing one with take-2.
    submitVideo(*video.library.engine, chapterA, stored ? "take-1" : "take-2", open.address(), "render-server-open",
                std::nullopt, std::nullopt, std::nullopt, [&](const std::string&) { return stored; }, {});
  }
  const auto log = open.log();
  // Two submissions, each with an upload and a job request.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& request : log) EXPECT_EQ(request.apiKey, std::nullopt) << request.path;
}

// Both ends of the range are accepted: 0.2 and 15 pass, 0.19 and 15.01 do not. The checks run when
// the job is queued, so a refused take leaves no job behind.
TEST_F(VideoSubmissionTest, LimitsOnTheTakeAndTheKeyframe) {
  struct Case {
    std::string field;
    json value;
    std::string message;
  };
  const std::string duration = "Set a render prompt and a take duration between 0.2 and 15 seconds for this workflow.";
  const std::vector<Case> cases = {
      {"end", 0.2, "(no failure)"},
      {"end", 15, "(no failure)"},
      {"end", 0.19, duration},
      {"end", 15.01, duration},
      {"videoPrompt", " \n\t ", duration},  // blanks are no prompt, and the visual does not stand in
  };
  // Each case uses a take of its own, because a take with an unfinished job would be refused for
  // that reason instead.
  int take = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value.dump());
    // With start at 0, the value given for end is the duration itself.
    video.setTake(take, "start", 0);
    video.setTake(take, "visual", "A harbour at dawn");
    video.setTake(take, c.field, c.value);
    const auto before = video.jobs();
    EXPECT_EQ(enqueue(take), c.message);
    // An accepted case adds exactly one job, a refused one adds none.
    EXPECT_EQ(video.jobs().size(), before.size() + (c.message == "(no failure)" ? 1 : 0));
    ++take;
  }
  EXPECT_EQ(video.bridge.requests(), 0);
}

TEST_F(VideoSubmissionTest, AKeyframeOfTwentyMebibytesIsUploadedAndOneByteMoreIsNot) {
  // 20 × 1024 × 1024 is 20,971,520 bytes, the largest size accepted; the next keyframe has one
  // byte more.
  video.library.media(chapterA, "k0.png", std::string(20'971'520, 'p'));
  video.library.media(chapterA, "k1.png", std::string(20'971'521, 'p'));
  EXPECT_EQ(submitDirectly({}, 0), "(no failure)");
  const auto log = video.bridge.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].parts.at(0).content.size(), 20'971'520u);

  const auto before = video.jobs();
  // The size is checked before a job is stored or anything is uploaded, so the jobs stay equal and
  // the request count stays at 2.
  EXPECT_EQ(submitDirectly({}, 1), "The keyframe exceeds 20 MB.");
  EXPECT_EQ(video.jobs(), before);
  EXPECT_EQ(video.bridge.requests(), 2);
}

TEST_F(VideoSubmissionTest, NothingStartsWhileTheRentedServerIdleCheckRuns) {
  {
    // The flag is shared engine state, set under the engine's lock, which the block releases
    // before the calls below.
    auto lock = video.library.engine->serialise();
    video.library.engine->state<RenderWorkers>().vastIdleCleanup = true;
  }
  // Queueing is refused as well as direct sending, although it would contact no server.
  EXPECT_EQ(enqueue(), "Vast idle cleanup is checking servers. Retry shortly.");
  EXPECT_EQ(submitDirectly(), "Vast idle cleanup is checking servers. Retry shortly.");
  EXPECT_TRUE(video.jobs().empty());
  EXPECT_EQ(video.bridge.requests(), 0);
}

TEST_F(VideoSubmissionTest, FailuresOfTheJobRequestAreSortedAndNeverResent) {
  test::ClosingServer closing;
  struct Case {
    std::string name;
    std::optional<FakeBridgeReply> reply;  // none: the request goes to a server that closes unanswered
    std::string status;
    std::string message;
  };
  // A 422 is a definite refusal, so the job fails. A 500, a success without an id and a dropped
  // connection all leave open whether the job was created, so they become submission-unknown.
  const std::vector<Case> cases = {
      {"422", FakeBridgeReply::with(422, R"({"detail":"bad"})"), "failed", rejected},
      {"500", FakeBridgeReply::with(500), "submission-unknown", unknown},
      {"no id", FakeBridgeReply::with(200, R"({"job":"x"})"), "submission-unknown", unknown},
      {"closed", std::nullopt, "submission-unknown", unknown},
  };
  int take = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) video.bridge.script("POST", "/v1/jobs", *c.reply);
    // Only the job request of the "closed" case is diverted; its upload still goes to the fake
    // bridge and succeeds. The request arrives as const, so a copy is changed.
    const NativeVideoSend send = [&](const platform::HttpRequest& request) {
      platform::HttpRequest copy = request;
      if (!c.reply && copy.url.ends_with("/v1/jobs")) copy.url = closing.base() + "/v1/jobs";
      return NativeBridge::send(copy);
    };
    // The failure is reported to the caller as well as stored on the job.
    EXPECT_NE(submitDirectly(send, take), "(no failure)");
    const auto job = video.jobs({{"take", test::VideoJobLibrary::takeID(take)}}).at(0);
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["message"], c.message);
    const auto refs = video.submitted();
    // The diverted request never reaches the fake bridge, so that case expects 0 there; the others
    // expect exactly 1.
    EXPECT_EQ(std::count(refs.begin(), refs.end(), job["_id"].get<std::string>()), c.reply ? 1 : 0);
    ++take;
  }
  EXPECT_EQ(closing.requests(), 1) << "a request whose answer was lost is not sent again";
  // Four cases less the diverted one.
  EXPECT_EQ(video.submitted().size(), 3u);
}

TEST_F(VideoSubmissionTest, ATakeLockedDuringTheUploadIsNeverRequested) {
  // The lock lands after the first checks have passed, so the take has to be read again between
  // the upload and the job request.
  video.watch = [&](const test::FakeBridgeRequest& request) {
    if (request.path == "/v1/uploads") video.setTake(0, "renderLocked", true);
  };
  // The caller learns the exact reason, while the job stores the general text.
  EXPECT_EQ(submitDirectly(), "The take was locked before submission.");
  const auto job = video.jobs().at(0);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["message"], rejected);
  EXPECT_TRUE(video.submitted().empty());
}

TEST_F(VideoSubmissionTest, ABusyServerSendsAQueuedJobBackToWaitAndFailsADirectOne) {
  ASSERT_EQ(enqueue(0), "(no failure)");
  // Answers one upload only; the later retry gets the bridge's usual reply.
  video.bridge.script("POST", "/v1/uploads", FakeBridgeReply::with(503));
  // The times below are measured from the failed attempt: at +10 the server is still held back, at
  // +31 the 30 seconds have passed and the job goes out.
  const double start = video.library.clock;
  dispatch();
  const auto job = video.jobs().at(0);
  EXPECT_EQ(job["status"], "waiting-local");
  EXPECT_EQ(job["message"], "Server unavailable before submission. Job remains queued for an available target member.");
  EXPECT_EQ(video.uploads(), 1);

  video.library.clock = start + 10;
  dispatch();
  EXPECT_EQ(video.uploads(), 1) << "the server is held back for 30 seconds";
  video.library.clock = start + 31;
  dispatch();
  EXPECT_EQ(video.uploads(), 2);
  EXPECT_EQ(video.jobs().at(0)["status"], "queued");

  video.bridge.script("POST", "/v1/uploads", FakeBridgeReply::with(503));
  // A direct job has no target to wait for, so the same 503 ends it as failed. Nothing was
  // requested beyond the upload, so its outcome is not in doubt.
  EXPECT_EQ(submitDirectly({}, 1), "Provider returned HTTP 503. Check the model, credentials and prompt. No automatic duplicate submission was made.");
  const auto direct = video.jobs({{"take", "take-1"}}).at(0);
  EXPECT_EQ(direct["status"], "failed");
  EXPECT_EQ(direct["message"], rejected);
}

}  // namespace
}  // namespace vb

/*
 * Drives the HeyGen adapter against scripted HTTP replies and checks what ends up in the stored
 * job, in the recorded requests and in the handed-over downloads. A test inserts a job, installs a
 * reply with answerWith, runs a send or a status check, then reads the record back. A job without
 * a promptId is still to be submitted by POST; one that has it is polled by GET. The reply must be
 * installed before the call that triggers a request, and time comes from the library's settable
 * clock, so timestamps can be compared exactly.
 */
#include "VellumbrightCore/ProviderAdapters/HeyGenAdapter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace {

using nlohmann::json;
using vb::NativeHeyGen;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;

// Submissions are counted by this exact path together with POST, so status requests, which are
// GETs with the video id appended, never enter the count.
const char* const createPath = "/v3/models/videos";

class HeyGenAdapter : public ::testing::Test {
 protected:
  HeyGenAdapter() : server(library.serverEntry("heygen")) {}

  // Inserts a job that has a request but no promptId, so it still has to be submitted. The extra
  // fields replace top-level keys of the same name. The returned JSON is the job as inserted;
  // later changes are visible only through library.stored.
  json saved(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "heygen", {{"heygenRequest", {{"prompt", "A lighthouse at dawn."}, {"duration", 5}}}});
    job.update(extra);
    library.insert(job);
    return job;
  }
  // Inserts a job that HeyGen has already taken, with video id v1, so that a check polls its
  // status instead of submitting. Passing promptId in extra replaces v1.
  json accepted(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "heygen", {{"status", "queued"}, {"promptId", "v1"}, {"submittedAt", 1.0}});
    job.update(extra);
    library.insert(job);
    return job;
  }
  // Calls the submission step directly with a fixed key, bypassing tickRender, so a test controls
  // exactly when the first POST happens.
  void send(const json& job) {
    vb::sendHeyGen(*library.engine, job["_id"], job, std::string("heygen-key"), job["heygenRequest"],
                   library.transport());
  }
  // Reads the record afresh on each call, so consecutive checks build on what the previous one
  // stored. In these tests the result is true only when a finished video is handed over for
  // download.
  bool check(const std::string& id) {
    return vb::tickRender(*library.engine, library.stored(id), library.configuration, library.transport());
  }
  std::vector<ProviderRequest> sends() { return library.requests("POST", createPath); }

  // Must stay declared before server: members are initialised in declaration order, and the
  // constructor builds server from library.
  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
};

// Definite refusals (400, 402, 403) end the job, while 429, 500 and a success without a video id
// leave it reconnecting for another send. The credit advice follows any 402, even with an empty
// body, and a 400 whose message mentions credit in any letter case, as "Insufficient CREDIT"
// shows. A 403 that names credit does not get it.
TEST_F(HeyGenAdapter, SendAnswersDecideBetweenFailingAndSendingAgain) {
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string message;
  };
  const std::string credits = " Add credits to your HeyGen API account, then render the take again.";
  const std::vector<Case> cases = {
      {"400 out of credit", ProviderReply::json(400, {{"error", {{"code", "invalid_request"}, {"message", "Insufficient CREDIT"}}}}),
       "failed", "HeyGen returned HTTP 400: invalid_request: Insufficient CREDIT." + credits},
      {"400 for another reason", ProviderReply::json(400, {{"error", {{"code", "invalid_request"}, {"message", "Bad avatar"}}}}),
       "failed", "HeyGen returned HTTP 400: invalid_request: Bad avatar."},
      {"402", ProviderReply::text(402, ""), "failed", "HeyGen returned HTTP 402." + credits},
      {"403 naming credit", ProviderReply::json(403, {{"error", {{"message", "no credit"}}}}), "failed",
       "HeyGen returned HTTP 403: no credit."},
      {"429", ProviderReply::text(429, "{}"), "reconnecting",
       "HeyGen returned HTTP 429. Your HeyGen account is at its concurrency limit; it is sent again shortly."},
      {"500", ProviderReply::text(500, "{}"), "reconnecting",
       "HeyGen returned HTTP 500. It is sent again shortly with the same request key."},
      {"2xx without a video id", ProviderReply::json(200, {{"data", {{"status", "ok"}}}}), "reconnecting",
       "HeyGen returned no video ID. It is sent again with the same request key."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case (s1, s2 and so on) keeps one case's stored result from affecting the
    // next.
    const std::string id = "s" + std::to_string(++n);
    const json job = saved(id);
    library.answerWith([&](const ProviderRequest&) { return c.reply; });
    send(job);
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["message"], c.message);
    // A promptId stored here would make the next tick poll a video that was never confirmed
    // instead of sending again.
    EXPECT_FALSE(stored.contains("promptId"));
  }
}

TEST_F(HeyGenAdapter, ALostAnswerIsSentAgainWithTheSameKey) {
  // The id holds a space, a slash and a non-ASCII letter, so the same run also shows the key being
  // cleaned up for the header.
  const json job = saved("job 12/é");
  library.answerWith([](const ProviderRequest&) { return ProviderReply::lost(); });
  send(job);
  json stored = library.stored("job 12/é");
  EXPECT_EQ(stored["status"], "reconnecting");
  const std::string message = stored["message"];
  // Only the beginning and end are compared, because the middle carries the transport's own error
  // text.
  EXPECT_TRUE(message.starts_with("Submission interrupted: The request to 127.0.0.1")) << message;
  EXPECT_TRUE(message.ends_with(". It is sent again with the same request key, so HeyGen will not render it twice."))
      << message;

  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"data", {{"video_id", "v7"}}}}); });
  // The job has no promptId, so this tick submits again. It returns false although HeyGen
  // accepted, since no video is ready yet.
  EXPECT_FALSE(check("job 12/é"));
  stored = library.stored("job 12/é");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["promptId"], "v7");
  EXPECT_EQ(stored["message"], "Submitted to HeyGen · HeyGen Video 720p.");
  // The saved job had no submission time, so acceptance takes it from the clock; a time already
  // present is kept, as the halted-job test shows.
  EXPECT_EQ(stored["submittedAt"], library.clock.load());
  EXPECT_EQ(stored["communicationErrors"], 0);
  const auto posts = sends();
  ASSERT_EQ(posts.size(), 2u);
  // Both the lost POST and the repeat must carry the same key and the same saved body, since the
  // matching key is what lets HeyGen recognise the repeat and not render twice.
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Idempotency-Key"), "job-12--");
    EXPECT_EQ(post.header("x-api-key"), "heygen-key");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_EQ(json::parse(post.body), job["heygenRequest"]);
  }
}

// Each unsuitable character becomes one dash, so "job 12/é" gives "job-12--": é yields a single
// dash although it takes two bytes in UTF-8. Letters, digits, underscore, colon, dot and dash pass
// through, and the result is cut at 255 characters.
TEST_F(HeyGenAdapter, IdempotencyKeysKeepOnlyHeaderSafeCharacters) {
  EXPECT_EQ(NativeHeyGen::idempotencyKey("job 12/é"), "job-12--");
  EXPECT_EQ(NativeHeyGen::idempotencyKey("a_b:c.d-E9"), "a_b:c.d-E9");
  EXPECT_EQ(NativeHeyGen::idempotencyKey(std::string(300, 'k')), std::string(255, 'k'));
}

TEST_F(HeyGenAdapter, ASendAcceptedAfterTheUserStoppedTheJobKeepsThatStop) {
  const json job = saved("h", {{"submittedAt", 12.0}});
  // The stop is written while the request is being answered, after send received its copy of the
  // job. The adapter therefore has to respect the stored record; working from its copy alone would
  // lose haltedAt. The video id is still kept, as the video now exists at HeyGen.
  library.answerWith([&](const ProviderRequest&) {
    vb::updateRender(*library.engine, "h", {{"haltedAt", 3.0}});
    return ProviderReply::json(200, {{"data", {{"video_id", "v8"}}}});
  });
  send(job);
  const json stored = library.stored("h");
  EXPECT_EQ(stored["status"], "halted");
  EXPECT_EQ(stored["promptId"], "v8");
  EXPECT_EQ(stored["submittedAt"], 12.0);
}

TEST_F(HeyGenAdapter, AJobWhoseRequestWasNotSavedIsNeverSent) {
  // The request is the string "{}" rather than a JSON object, and that counts as not saved. The
  // job ends as submission_unknown without any network traffic, because a blind resend could
  // duplicate a render.
  const json job = library.job("u", "heygen", {{"heygenRequest", "{}"}});
  library.insert(job);
  EXPECT_FALSE(vb::tickHeyGen(*library.engine, job, server, library.transport()));
  const json stored = library.stored("u");
  EXPECT_EQ(stored["status"], "submission_unknown");
  EXPECT_EQ(stored["message"], "The HeyGen request was not saved. Check your HeyGen account; Vellumbright will not resubmit.");
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(HeyGenAdapter, ACancellationIsRecordedHereOnce) {
  auto& completions = library.recordCompletions();
  accepted("c", {{"cancelRequested", true}});
  // The reply lambda captures this by reference, so changing the word later changes what the next
  // check is told.
  std::string word = "processing";
  library.answerWith([&](const ProviderRequest&) {
    return ProviderReply::json(200, {{"data", {{"status", word}, {"video_url", "https://cdn.example/v.mp4"}}}});
  });
  check("c");
  json stored = library.stored("c");
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["message"],
            "Cancelled here; HeyGen can’t stop a video once submitted, so it finishes there and is not downloaded.");
  EXPECT_EQ(stored["remoteStatus"], "running");
  EXPECT_EQ(stored["runningSince"], library.clock.load());
  const double recorded = library.clock.load();
  EXPECT_EQ(stored["cancellationSentAt"], recorded);

  // Moving the clock makes a rewritten timestamp detectable: both times must still equal the first
  // check's value 30 seconds on.
  library.clock = recorded + 30;
  check("c");
  stored = library.stored("c");
  EXPECT_EQ(stored["cancellationSentAt"], recorded);
  EXPECT_EQ(stored["runningSince"], recorded);

  // The reply offers a valid https video, so only the cancellation keeps it from being downloaded.
  word = "completed";
  library.clock = recorded + 60;
  check("c");
  stored = library.stored("c");
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "HeyGen finished after cancellation. Download and attachment were cancelled.");
  EXPECT_EQ(stored["cancellationSentAt"], recorded);
  EXPECT_TRUE(completions.empty());
  // Status requests only: nothing was sent to stop it, and nothing was downloaded.
  for (const auto& request : library.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v3/models/videos/v1");
    EXPECT_EQ(request.header("x-api-key"), "heygen-key");
  }
}

// Maps HeyGen's status words to the job's own, for example processing to running and pending to
// queued. A completed video with a plain http address counts as no video and fails the job,
// whereas a 404 on the status request only leaves it reconnecting.
TEST_F(HeyGenAdapter, StatusAnswersBecomeTheJobsStatus) {
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"processing", ProviderReply::json(200, {{"data", {{"status", "processing"}}}}), "running", "Rendering on HeyGen."},
      {"pending", ProviderReply::json(200, {{"data", {{"status", "pending"}}}}), "queued", "Queued on HeyGen."},
      {"failed", ProviderReply::json(200, {{"data", {{"status", "failed"}, {"failure_message", "bad"}}}}), "failed",
       "HeyGen: bad"},
      {"cancelled without a message", ProviderReply::json(200, {{"data", {{"status", "cancelled"}}}}), "cancelled",
       "HeyGen cancelled the video."},
      {"completed with a plain http video",
       ProviderReply::json(200, {{"data", {{"status", "completed"}, {"video_url", "http://cdn.example/v.mp4"}}}}),
       "failed", "HeyGen finished without a video."},
      {"a status answer of 404", ProviderReply::text(404, ""), "reconnecting", "Reconnecting to HeyGen video v1: HTTP 404."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(++n);
    accepted(id);
    library.answerWith([&](const ProviderRequest&) { return c.reply; });
    EXPECT_FALSE(check(id));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["message"], c.message);
  }
  EXPECT_TRUE(completions.empty());
}

TEST_F(HeyGenAdapter, AFinishedVideoIsDownloadedWithoutTheKey) {
  auto& completions = library.recordCompletions();
  // The id contains dots and a slash to show that both are percent-encoded in the request target:
  // "a.b/.." becomes "a%2Eb%2F%2E%2E". Left raw, the slash and ".." would change the path. The
  // completion below still carries the unencoded id.
  accepted("v", {{"promptId", "a.b/.."}});
  library.answerWith([&](const ProviderRequest&) {
    return ProviderReply::json(200, {{"data", {{"status", "completed"}, {"video_url", "https://cdn.example/v.mp4"}}}});
  });
  EXPECT_TRUE(check("v"));
  // The status request is the only one made; the download is passed on as a description in the
  // completion, not performed here.
  ASSERT_EQ(library.requests().size(), 1u);
  EXPECT_EQ(library.requests()[0].target, "/v3/models/videos/a%2Eb%2F%2E%2E");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].promptID, "a.b/..");
  EXPECT_EQ(completions[0].serverID, "heygen");
  EXPECT_EQ(completions[0].fields["remoteStatus"], "completed");
  EXPECT_EQ(completions[0].video.method, "GET");
  EXPECT_EQ(completions[0].video.url, "https://cdn.example/v.mp4");
  EXPECT_EQ(completions[0].video.timeout, 600);
  // The video address is on another host than the API, so the key must not travel with the
  // download.
  EXPECT_TRUE(completions[0].video.headers.empty());
  EXPECT_TRUE(completions[0].video.httpsOnly);
}

TEST_F(HeyGenAdapter, AFailedKeyLookupAsksNothing) {
  accepted("k");
  // Makes the key lookup fail. The job stays recoverable and the error count rises to 1, the
  // counter that an accepted submission sets to 0.
  library.credentialFailure = "k";
  EXPECT_FALSE(check("k"));
  const json stored = library.stored("k");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["message"], "Reconnecting to HeyGen: k");
  EXPECT_EQ(stored["communicationErrors"], 1);
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(HeyGenAdapter, UploadsReturnTheAssetId) {
  vb::test::TempDir folder;
  vb::test::writeFile(folder.path() / "a.gif", "GIF89a");
  // The content is no real PNG, yet it is uploaded as image/png below, so the type follows from
  // the file name, not from the bytes.
  vb::test::writeFile(folder.path() / "k.png", "PNG bytes");
  EXPECT_EQ(vb::test::failureMessage([&] {
              vb::uploadHeyGen(folder.path() / "a.gif", "a.gif", std::string("heygen-key"), library.transport());
            }),
            "HeyGen accepts PNG or JPEG pictures and MP4 video; a.gif is neither.");
  // The unsupported type is refused before anything is sent.
  EXPECT_TRUE(library.requests().empty());

  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"data", {{"asset_id", "as-1"}}}}); });
  EXPECT_EQ(vb::uploadHeyGen(folder.path() / "k.png", "k.png", std::string("heygen-key"), library.transport()), "as-1");
  const auto uploads = library.requests("POST", "/v3/assets");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("x-api-key"), "heygen-key");
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].filename, "k.png");
  EXPECT_EQ(uploads[0].parts[0].contentType, "image/png");
  EXPECT_EQ(uploads[0].parts[0].content, "PNG bytes");

  // An answer of 200 with "id" in place of "asset_id" is an error just like the 413, and in both
  // cases the exception carries the HTTP status received.
  for (const ProviderReply& reply : {ProviderReply::json(200, {{"data", {{"id", "as-2"}}}}),
                                     ProviderReply::json(413, {{"error", {{"message", "too big"}}}})}) {
    SCOPED_TRACE(reply.status);
    library.answerWith([&](const ProviderRequest&) { return reply; });
    try {
      vb::uploadHeyGen(folder.path() / "k.png", "k.png", std::string("heygen-key"), library.transport());
      // Reached only if the upload did not throw; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "an upload without an asset id was taken";
    } catch (const vb::NativeProviderError& error) {
      EXPECT_EQ(error.status, reply.status);
    }
  }
}

}  // namespace

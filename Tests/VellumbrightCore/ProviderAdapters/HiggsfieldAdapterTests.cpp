#include "VellumbrightCore/ProviderAdapters/HiggsfieldAdapter.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vb::NativeHiggsfield;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;

const char* const modelPath = "/bytedance/seedance-2.5/image-to-video";
const char* const resentTail = ". It is sent again with the same request key, so Higgsfield will not render it twice.";

class HiggsfieldAdapter : public ::testing::Test {
 protected:
  HiggsfieldAdapter() : server(library.serverEntry("higgsfield")) {}

  // A job whose request was saved before its first send.
  json saved(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "higgsfield",
                           {{"higgsfieldRequest", {{"path", modelPath}, {"body", {{"prompt", "A lighthouse at dawn."}}}}}});
    job["plan"]["model"] = NativeHiggsfield::models().front().id;
    job.update(extra);
    library.insert(job);
    return job;
  }
  // A job Higgsfield accepted as `requestID`.
  json accepted(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "higgsfield", {{"status", "queued"}, {"promptId", "r1"}, {"submittedAt", 1.0}});
    job.update(extra);
    library.insert(job);
    return job;
  }
  void send(const json& job) {
    vb::sendHiggsfield(*library.engine, job["_id"], job, std::string("key-id:key-secret"),
                       job["higgsfieldRequest"]["path"], job["higgsfieldRequest"]["body"], library.transport());
  }
  bool tick(const json& job) {
    return vb::tickHiggsfield(*library.engine, job, server, library.configuration, library.transport());
  }
  // The queue's own check, which leaves jobs that ended alone.
  bool check(const std::string& id) {
    return vb::tickRender(*library.engine, library.stored(id), library.configuration, library.transport());
  }
  std::vector<ProviderRequest> sends() { return library.requests("POST", modelPath); }

  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
};

TEST_F(HiggsfieldAdapter, ALostAnswerIsSentAgainWithTheSameRequestKey) {
  const json job = saved("j1");
  library.answerWith([](const ProviderRequest&) { return ProviderReply::lost(); });
  send(job);

  json stored = library.stored("j1");
  EXPECT_EQ(stored["status"], "reconnecting");
  const std::string message = stored["message"];
  EXPECT_TRUE(message.starts_with("Submission interrupted: The request to 127.0.0.1")) << message;
  EXPECT_TRUE(message.ends_with(resentTail)) << message;
  EXPECT_EQ(message.find(".."), std::string::npos) << message;
  EXPECT_FALSE(stored.contains("promptId"));

  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"request_id", "r1"}}); });
  library.clock = library.clock.load() + 20;
  EXPECT_FALSE(check("j1"));

  stored = library.stored("j1");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["promptId"], "r1");
  EXPECT_EQ(stored["message"], "Submitted to Higgsfield · " + NativeHiggsfield::models().front().name + " 720p.");
  EXPECT_EQ(stored["communicationErrors"], 0);
  EXPECT_EQ(stored["nextCheckAt"], 0);
  EXPECT_EQ(stored["submittedAt"], library.clock.load());
  const auto posts = sends();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Idempotency-Key"), "j1");
    EXPECT_EQ(post.header("Authorization"), "Key key-id:key-secret");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(post.body), job["higgsfieldRequest"]["body"]);
  }
  EXPECT_EQ(library.requests().size(), 2u);
}

TEST_F(HiggsfieldAdapter, SendAnswersDecideBetweenFailingAndSendingAgain) {
  struct Case {
    const char* name;
    ProviderReply reply;
    int errors;  // communication errors counted before this send
    std::string status;
    std::string message;
    double wait;  // seconds to the next check; 0 when none is set
  };
  const std::string reason = "Higgsfield returned HTTP ";
  const std::vector<Case> cases = {
      {"402", ProviderReply::json(402, {{"error", {{"code", "c"}, {"message", "d"}}}}), 0, "failed",
       reason + "402: c: d. Add funds to your Higgsfield account, then render the take again.", 0},
      {"400 naming nothing", ProviderReply::text(400, "{}"), 0, "failed", reason + "400.", 0},
      {"400 with a detail only", ProviderReply::json(400, {{"detail", "bad prompt"}}), 0, "failed",
       reason + "400: bad prompt.", 0},
      {"429", ProviderReply::text(429, ""), 0, "reconnecting",
       reason + "429. Your Higgsfield account is at its concurrency limit; it is sent again shortly.", 20},
      {"429 after one error", ProviderReply::text(429, ""), 1, "reconnecting",
       reason + "429. Your Higgsfield account is at its concurrency limit; it is sent again shortly.", 40},
      {"429 after two errors", ProviderReply::text(429, ""), 2, "reconnecting",
       reason + "429. Your Higgsfield account is at its concurrency limit; it is sent again shortly.", 80},
      {"429 after five errors", ProviderReply::text(429, ""), 5, "reconnecting",
       reason + "429. Your Higgsfield account is at its concurrency limit; it is sent again shortly.", 120},
      {"409", ProviderReply::text(409, ""), 0, "reconnecting",
       reason + "409. It is sent again shortly with the same request key.", 20},
      {"408", ProviderReply::text(408, ""), 0, "reconnecting",
       reason + "408. It is sent again shortly with the same request key.", 20},
      {"503", ProviderReply::text(503, "<html>busy</html>"), 0, "reconnecting",
       reason + "503. It is sent again shortly with the same request key.", 20},
      {"2xx with an empty body", ProviderReply::text(200, ""), 0, "reconnecting",
       "Higgsfield returned no request ID. It is sent again with the same request key.", 20},
      {"2xx with a numeric id", ProviderReply::json(201, {{"request_id", 7}}), 0, "reconnecting",
       "Higgsfield returned no request ID. It is sent again with the same request key.", 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    const json job = saved(id, {{"communicationErrors", c.errors}});
    library.answerWith([&](const ProviderRequest&) { return c.reply; });
    send(job);
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["message"], c.message);
    EXPECT_FALSE(stored.contains("promptId"));
    if (c.wait > 0) {
      EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + c.wait);
      EXPECT_EQ(stored["communicationErrors"], c.errors + 1);
    } else {
      EXPECT_FALSE(stored.contains("nextCheckAt"));
    }
  }

  // A refused request is never sent again; one that may be sent again goes with the same key.
  const auto before = sends().size();
  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"request_id", "r9"}}); });
  library.clock = library.clock.load() + 200;
  for (const char* id : {"s1", "s2", "s3"}) check(id);
  EXPECT_EQ(sends().size(), before);
  check("s8");
  ASSERT_EQ(sends().size(), before + 1);
  EXPECT_EQ(sends().back().header("Idempotency-Key"), "s8");
  EXPECT_EQ(library.stored("s8")["promptId"], "r9");
}

TEST_F(HiggsfieldAdapter, AJobWhoseRequestWasNotSavedIsNeverSent) {
  struct Case {
    const char* name;
    json change;
  };
  const std::vector<Case> cases = {
      {"no saved request", json::object()},
      {"a body that is not an object", {{"higgsfieldRequest", {{"path", modelPath}, {"body", "{}"}}}}},
      {"a path that is not text", {{"higgsfieldRequest", {{"path", 3}, {"body", json::object()}}}}},
  };
  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"request_id", "r1"}}); });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u" + std::to_string(++n);
    json job = library.job(id, "higgsfield", c.change);
    library.insert(job);
    EXPECT_FALSE(tick(job));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], "submission_unknown");
    EXPECT_EQ(stored["message"],
              "The Higgsfield request was not saved. Check your Higgsfield console; Vellumbright will not resubmit.");
  }
  EXPECT_TRUE(library.requests().empty());

  json nameless = library.job("x", "higgsfield", {{"promptId", "r1"}, {"cancelRequested", true}});
  nameless.erase("_id");
  const auto before = library.allJobs();
  EXPECT_FALSE(tick(nameless));
  EXPECT_EQ(library.allJobs(), before);
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(HiggsfieldAdapter, ACancellationIsSentOnceAndHiggsfieldDecidesTheEnd) {
  accepted("c1", {{"cancelRequested", true}});
  std::string word = "in_progress";
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/requests/r1/cancel") return ProviderReply::json(200, json::object());
    return ProviderReply::json(200, {{"status", word}});
  });

  EXPECT_FALSE(check("c1"));
  EXPECT_EQ(library.requests("POST", "/requests/r1/cancel").size(), 1u);
  json stored = library.stored("c1");
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["message"], "Rendering on Higgsfield.");
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
  EXPECT_EQ(stored["remoteStatus"], "running");
  const double sentAt = library.clock.load();

  library.clock = sentAt + 30;
  word = "queued";
  check("c1");
  EXPECT_EQ(library.requests("POST", "/requests/r1/cancel").size(), 1u);
  stored = library.stored("c1");
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["message"], "Queued on Higgsfield.");
  EXPECT_EQ(stored["cancellationSentAt"], sentAt);

  library.clock = sentAt + 60;
  word = "cancelled";
  check("c1");
  stored = library.stored("c1");
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "Higgsfield cancelled the request; it was not charged.");
  EXPECT_EQ(library.requests("POST", "/requests/r1/cancel").size(), 1u);
}

TEST_F(HiggsfieldAdapter, AnUnconfirmedCancellationIsNotSentAgain) {
  accepted("c2", {{"cancelRequested", true}});
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/requests/r1/cancel") return ProviderReply::json(400, json::object());
    return ProviderReply::text(503, "");
  });
  check("c2");
  json stored = library.stored("c2");
  // The failed status request replaces the cancellation's message in the same check.
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["message"], "Reconnecting to Higgsfield request r1: HTTP 503.");
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
  library.clock = library.clock.load() + 200;
  check("c2");
  EXPECT_EQ(library.requests("POST", "/requests/r1/cancel").size(), 1u);
}

TEST_F(HiggsfieldAdapter, AVideoFinishedAfterCancellationIsNotDownloaded) {
  auto& completions = library.recordCompletions();
  accepted("c3", {{"cancelRequested", true}, {"cancellationSentAt", 5.0}});
  library.answerWith([&](const ProviderRequest&) {
    return ProviderReply::json(200, {{"status", "completed"}, {"video", {{"url", library.root() + "/video.mp4"}}}});
  });
  EXPECT_FALSE(check("c3"));
  const json stored = library.stored("c3");
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "Higgsfield finished before cancellation. Download and attachment were cancelled.");
  EXPECT_TRUE(completions.empty());
  EXPECT_TRUE(library.requests("GET", "/video.mp4").empty());
  EXPECT_TRUE(library.requests("POST", "/requests/r1/cancel").empty());
}

TEST_F(HiggsfieldAdapter, ASendAcceptedAfterAHaltIsCancelledAtOnce) {
  struct Case {
    const char* name;
    json stop;
    std::string status;
    bool haltRecord;
  };
  const std::vector<Case> cases = {
      {"halted", {{"haltedAt", 1.0}}, "halted", true},
      {"cancelled", {{"cancelRequested", true}}, "cancel_requested", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "h" + std::to_string(++n);
    const std::string requestID = "late-" + std::to_string(n);
    const json job = saved(id);
    library.answerWith([&](const ProviderRequest& request) {
      if (request.path == modelPath) {
        // The user stops the job while its request is on the way.
        vb::updateRender(*library.engine, id, c.stop);
        return ProviderReply::json(200, {{"request_id", requestID}});
      }
      return ProviderReply::json(200, json::object());
    });
    send(job);
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["promptId"], requestID);
    EXPECT_EQ(stored["message"], "Late submission acknowledged; cancellation requested");
    EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
    EXPECT_EQ(stored.contains("haltCancellation"), c.haltRecord);
    if (c.haltRecord) {
      EXPECT_EQ(stored["haltCancellation"], "cancellation requested");
    }
    const auto cancels = library.requests("POST", "/requests/" + requestID + "/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].header("Authorization"), "Key key-id:key-secret");
  }
}

TEST_F(HiggsfieldAdapter, StatusAnswersBecomeTheJobsStatus) {
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string message;
    std::string remoteStatus;  // empty when the check is not written
  };
  const std::vector<Case> cases = {
      {"a plain http video", ProviderReply::json(200, {{"status", "completed"}, {"video", {{"url", "http://127.0.0.1/v.mp4"}}}}),
       "failed", "Higgsfield finished without a video.", "failed"},
      {"503", ProviderReply::text(503, ""), "reconnecting", "Reconnecting to Higgsfield request r1: HTTP 503.", ""},
      {"not JSON", ProviderReply::text(200, "<html>fine</html>"), "queued", "Queued on Higgsfield.", "queued"},
      {"failed with an error object", ProviderReply::json(200, {{"status", "failed"}, {"error", {{"message", "boom"}}}}),
       "failed", "boom", "failed"},
      {"nsfw", ProviderReply::json(200, {{"status", "nsfw"}}), "failed",
       "Higgsfield’s content moderation rejected this take’s input or output. It was not charged; revise the prompt or "
       "references.",
       "failed"},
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
    if (!c.remoteStatus.empty()) {
      EXPECT_EQ(stored["remoteStatus"], c.remoteStatus);
      EXPECT_EQ(stored["checkedAt"], library.clock.load());
      EXPECT_EQ(stored["communicationErrors"], 0);
      EXPECT_EQ(stored["nextCheckAt"], 0);
    } else {
      EXPECT_FALSE(stored.contains("checkedAt"));
    }
  }
  EXPECT_TRUE(completions.empty());
  for (const auto& request : library.requests()) EXPECT_EQ(request.method, "GET");
  for (const auto& request : library.requests())
    EXPECT_TRUE(request.path.starts_with("/requests/r1/status")) << request.path;
}

TEST_F(HiggsfieldAdapter, RunningSinceKeepsTheFirstTime) {
  accepted("r");
  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"status", "in_progress"}}); });
  check("r");
  const double first = library.clock.load();
  EXPECT_EQ(library.stored("r")["runningSince"], first);
  EXPECT_EQ(library.stored("r")["status"], "running");
  library.clock = first + 30;
  check("r");
  EXPECT_EQ(library.stored("r")["runningSince"], first);
  EXPECT_EQ(library.stored("r")["checkedAt"], first + 30);
}

TEST_F(HiggsfieldAdapter, RequestIdsAreEncodedIntoTheStatusPath) {
  accepted("e", {{"promptId", "../files/x"}});
  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"status", "queued"}}); });
  check("e");
  ASSERT_EQ(library.requests().size(), 1u);
  EXPECT_EQ(library.requests()[0].target, "/requests/%2E%2E%2Ffiles%2Fx/status");
}

TEST_F(HiggsfieldAdapter, AMissingKeyIsRecordedAsAReconnection) {
  accepted("k");
  library.credentialFailure = "The vault could not be read.";
  check("k");
  json stored = library.stored("k");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["message"], "Reconnecting to Higgsfield: The vault could not be read.");
  EXPECT_TRUE(library.requests().empty());
}

// The whole road of a finished video: downloaded over https, finished and published as the take's
// rendition, with the check's own fields stored on the way.
TEST_F(HiggsfieldAdapter, AFinishedVideoIsCompleted) {
  vb::save(*library.engine, vb::test::chapterDocument(vb::test::chapterA, 1), 0);
  vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "RIFF");
  const std::string videoID = "00000000-0000-4000-8000-000000000001";
  accepted(videoID);
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/files/v.mp4") return ProviderReply::text(200, "MP4 bytes");
    return ProviderReply::json(200, {{"status", "completed"}, {"video", {{"url", library.root() + "/files/v.mp4"}}}});
  });
  std::vector<std::string> finished;
  const auto finish = [&](const fs::path& raw, const fs::path&, double, const std::optional<fs::path>&,
                          const fs::path& output, std::stop_token) {
    finished.push_back(vb::test::readFile(raw));
    fs::copy_file(raw, output);
    return false;
  };
  EXPECT_TRUE(vb::tickHiggsfield(*library.engine, library.stored(videoID), server, library.configuration,
                                 library.transport(finish)));
  EXPECT_EQ(finished, (std::vector<std::string>{"MP4 bytes"}));
  const auto downloads = library.requests("GET", "/files/v.mp4");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].hasHeader("Authorization"));
  const json stored = library.stored(videoID);
  EXPECT_EQ(stored["status"], "completed");
  EXPECT_EQ(stored["remoteStatus"], "completed");
  EXPECT_EQ(stored["checkedAt"], library.clock.load());
  EXPECT_EQ(stored["file"], "render-" + videoID + ".mp4");
  const json renditions = vb::load(*library.engine, vb::test::chapterA).project["renderJobs"];
  ASSERT_EQ(renditions.size(), 1u);
  EXPECT_EQ(renditions[0]["shotId"], "take-0");
}

TEST_F(HiggsfieldAdapter, TheFinishedVideoIsHandedOverAsAnHttpsOnlyRequestWithoutTheKey) {
  auto& completions = library.recordCompletions();
  accepted("v");
  library.answerWith([&](const ProviderRequest&) {
    return ProviderReply::json(200, {{"status", "completed"}, {"video", {{"url", "https://cdn.example/v.mp4"}}}});
  });
  EXPECT_TRUE(check("v"));
  ASSERT_EQ(completions.size(), 1u);
  const auto& handed = completions[0];
  EXPECT_EQ(handed.serverID, "higgsfield");
  EXPECT_EQ(handed.promptID, "r1");
  EXPECT_EQ(handed.job["_id"], "v");
  EXPECT_EQ(handed.fields, (json{{"checkedAt", library.clock.load()},
                                 {"communicationErrors", 0},
                                 {"nextCheckAt", 0},
                                 {"remoteStatus", "completed"}}));
  EXPECT_EQ(handed.video.method, "GET");
  EXPECT_EQ(handed.video.url, "https://cdn.example/v.mp4");
  EXPECT_EQ(handed.video.timeout, 600);
  EXPECT_TRUE(handed.video.headers.empty());
  EXPECT_TRUE(handed.video.httpsOnly);
}

TEST_F(HiggsfieldAdapter, UploadsStoreTheBytesWhereHiggsfieldSays) {
  std::string uploadURL;
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/files/generate-upload-url")
      return ProviderReply::json(200, {{"upload_url", uploadURL},
                                       {"public_url", "https://cdn.example/f.png"},
                                       {"content_type", "image/png"}});
    return ProviderReply::text(200, "");
  });
  uploadURL = library.root() + "/store/f.png";
  EXPECT_EQ(vb::uploadHiggsfield(*library.engine, "PNG bytes", "image/png", std::string("key-id:key-secret"),
                                 library.transport()),
            "https://cdn.example/f.png");
  const auto asked = library.requests("POST", "/files/generate-upload-url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0].body), (json{{"content_type", "image/png"}}));
  const auto stored = library.requests("PUT", "/store/f.png");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, "PNG bytes");
  EXPECT_EQ(stored[0].header("Content-Type"), "image/png");

  uploadURL = "http://127.0.0.1:1/store/f.png";
  EXPECT_EQ(vb::test::failureMessage([&] {
              vb::uploadHiggsfield(*library.engine, "PNG bytes", "image/png", std::string("key-id:key-secret"),
                                   library.transport());
            }),
            "Higgsfield did not return an upload address.");
  EXPECT_EQ(library.requests("PUT", "/store/f.png").size(), 1u);

  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(401, {{"detail", "no"}}); });
  try {
    vb::uploadHiggsfield(*library.engine, "x", "image/png", std::string("key-id:key-secret"), library.transport());
    ADD_FAILURE() << "the refused upload address was taken";
  } catch (const vb::NativeProviderError& error) {
    EXPECT_EQ(error.status, 401);
  }
}

}  // namespace

#include "VellumbrightCore/ProviderAdapters/FalAdapter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"

namespace {

using nlohmann::json;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;

class FalInline : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = folder.path() / name;
    vb::test::writeFile(path, bytes);
    return path;
  }
  vb::test::TempDir folder;
};

TEST_F(FalInline, MediaTravelsAsADataAddress) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 256);
  const std::string address = vb::inlineMedia(file("A.PNG", bytes), "A.PNG", 30);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(address.starts_with(prefix));
  EXPECT_EQ(address.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(vb::platform::Crypto::base64Decode(address.substr(prefix.size())), bytes);
  EXPECT_EQ(vb::inlineMedia(file("t.WAV", "RIFF"), "t.WAV", 30), "data:audio/wav;base64,UklGRg==");
}

// The file is read and encoded in pieces: sizes around a piece's end and every Base64 tail.
TEST_F(FalInline, LargeFilesAreEncodedWholeAcrossReadPieces) {
  std::string bytes;
  for (std::size_t i = 0; i < 600'000; ++i) bytes += static_cast<char>((i * 131 + i / 256) % 256);
  const std::string prefix = "data:video/mp4;base64,";
  for (std::size_t size : {std::size_t{0}, std::size_t{262'142}, std::size_t{262'143}, std::size_t{262'144},
                           std::size_t{262'145}, std::size_t{524'287}, std::size_t{600'000}}) {
    SCOPED_TRACE(size);
    const std::string data = bytes.substr(0, size);
    const std::string address = vb::inlineMedia(file("stage.mp4", data), "stage.mp4", 50);
    EXPECT_EQ(address, prefix + vb::platform::Crypto::base64Encode(data));
  }
}

TEST_F(FalInline, TypesAndSizesOutsideFalsLimitsAreRefused) {
  const std::string limit(30u * 1'048'576u, 'x');
  EXPECT_EQ(vb::test::failureMessage([&] { vb::inlineMedia(file("clip.m4a", "x"), "clip.m4a", 30); }),
            "fal accepts JPEG, PNG or WebP pictures, WAV or MP3 audio and MP4 video; clip.m4a is neither.");
  const std::string whole = vb::inlineMedia(file("x.png", limit), "x.png", 30);
  EXPECT_EQ(whole.size(), std::string("data:image/png;base64,").size() + (limit.size() + 2) / 3 * 4);
  EXPECT_EQ(vb::test::failureMessage([&] { vb::inlineMedia(file("x.png", limit + "x"), "x.png", 30); }),
            "x.png is over fal’s 30 MB limit.");
  EXPECT_EQ(vb::test::failureMessage([&] { vb::inlineMedia(folder.path() / "missing.mp4", "stage.mp4", 50); }),
            "stage.mp4: No such file or directory");
}

class FalAdapter : public ::testing::Test {
 protected:
  FalAdapter() : server(library.serverEntry("fal")) {}

  json accepted(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "fal",
                           {{"status", "queued"},
                            {"promptId", "q1"},
                            {"falRequest",
                             {{"statusURL", library.root() + "/m/requests/q1/status"},
                              {"responseURL", library.root() + "/m/requests/q1"},
                              {"cancelURL", library.root() + "/m/requests/q1/cancel"}}}});
    job.update(extra);
    library.insert(job);
    return job;
  }
  bool check(const std::string& id) {
    return vb::tickRender(*library.engine, library.stored(id), library.configuration, library.transport());
  }

  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
};

TEST_F(FalAdapter, AJobWithoutItsSavedQueueAddressesIsNeverSent) {
  struct Case {
    const char* name;
    json job;
  };
  const std::vector<Case> cases = {
      {"no request id", {{"falRequest", {{"statusURL", "/a"}, {"responseURL", "/b"}}}}},
      {"no result address", {{"promptId", "q1"}, {"falRequest", {{"statusURL", "/a"}, {"cancelURL", "/c"}}}}},
      {"no saved addresses", {{"promptId", "q1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u" + std::to_string(++n);
    const json job = library.job(id, "fal", c.job);
    library.insert(job);
    EXPECT_FALSE(vb::tickFal(*library.engine, job, server, library.configuration, library.transport()));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], "submission_unknown");
    EXPECT_EQ(stored["message"], "The fal request was not saved. Check your fal dashboard; Vellumbright will not resubmit.");
  }
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(FalAdapter, QueueAndResultAnswersBecomeTheJobsStatus) {
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    ProviderReply queue;
    std::optional<ProviderReply> result;
    json extra;
    std::string status;
    std::string message;
    std::string remoteStatus;  // empty when the check is not written
  };
  const json done = {{"status", "COMPLETED"}};
  const std::vector<Case> cases = {
      {"waiting in the queue", ProviderReply::json(200, {{"status", "IN_QUEUE"}}), std::nullopt, json::object(), "queued",
       "Queued on fal.", "queued"},
      {"in progress", ProviderReply::json(200, {{"status", "IN_PROGRESS"}}), std::nullopt, json::object(), "running",
       "Rendering on fal.", "running"},
      {"in progress while cancelled", ProviderReply::json(200, {{"status", "IN_PROGRESS"}}), std::nullopt,
       {{"cancelRequested", true}, {"cancellationSentAt", 1.0}}, "cancel_requested", "Rendering on fal.", "running"},
      {"a status answer of 502", ProviderReply::text(502, ""), std::nullopt, json::object(), "reconnecting",
       "Reconnecting to fal request q1: HTTP 502.", ""},
      {"a refused result", ProviderReply::json(200, done),
       ProviderReply::json(422, {{"detail", json::array({{{"msg", "a"}}, {{"msg", "b"}}})}}), json::object(), "failed",
       "fal: a; b", "failed"},
      {"a result without a video", ProviderReply::json(200, done), ProviderReply::json(200, json::object()),
       json::object(), "failed", "fal finished without a video.", "failed"},
      {"a result with a plain http video", ProviderReply::json(200, done),
       ProviderReply::json(200, {{"video", {{"url", "http://cdn.example/v.mp4"}}}}), json::object(), "failed",
       "fal finished without a video.", "failed"},
      {"a refused result while cancelled", ProviderReply::json(200, done), ProviderReply::json(400, {{"error", "gone"}}),
       {{"cancelRequested", true}, {"cancellationSentAt", 1.0}}, "cancelled", "fal: gone", "failed"},
      {"a result answer of 503", ProviderReply::json(200, done), ProviderReply::text(503, ""), json::object(),
       "reconnecting", "Reconnecting to fal for the result: HTTP 503.", ""},
      {"a video finished while cancelled", ProviderReply::json(200, done),
       ProviderReply::json(200, {{"video", {{"url", "https://cdn.example/v.mp4"}}}}),
       {{"cancelRequested", true}, {"cancellationSentAt", 1.0}}, "cancelled",
       "fal finished before cancellation. Download and attachment were cancelled.", "completed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    accepted(id, c.extra);
    library.answerWith([&](const ProviderRequest& request) {
      if (request.path == "/m/requests/q1/status") return c.queue;
      if (request.path == "/m/requests/q1" && c.result) return *c.result;
      return ProviderReply::text(418, "");
    });
    const auto before = library.requests().size();
    EXPECT_FALSE(check(id));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["message"], c.message);
    if (!c.remoteStatus.empty()) {
      EXPECT_EQ(stored["remoteStatus"], c.remoteStatus);
      EXPECT_EQ(stored["checkedAt"], library.clock.load());
      EXPECT_EQ(stored["communicationErrors"], 0);
    } else {
      EXPECT_FALSE(stored.contains("checkedAt"));
    }
    const auto requests = library.requests();
    EXPECT_EQ(requests.size(), before + (c.result ? 2 : 1));
    for (auto at = before; at < requests.size(); ++at) {
      EXPECT_EQ(requests[at].method, "GET");
      EXPECT_EQ(requests[at].header("Authorization"), "Key fal-key");
    }
  }
  EXPECT_TRUE(completions.empty());
}

TEST_F(FalAdapter, ACompletedVideoIsHandedOver) {
  auto& completions = library.recordCompletions();
  accepted("v");
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/m/requests/q1/status") return ProviderReply::json(200, {{"status", "COMPLETED"}});
    // The video counts whatever the status of the result answer.
    return ProviderReply::json(202, {{"video", {{"url", "https://cdn.example/v.mp4"}}}});
  });
  EXPECT_TRUE(check("v"));
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].promptID, "q1");
  EXPECT_EQ(completions[0].serverID, "fal");
  EXPECT_EQ(completions[0].fields, (json{{"checkedAt", library.clock.load()},
                                         {"communicationErrors", 0},
                                         {"nextCheckAt", 0},
                                         {"remoteStatus", "completed"}}));
  EXPECT_EQ(completions[0].video.url, "https://cdn.example/v.mp4");
  EXPECT_EQ(completions[0].video.timeout, 600);
  EXPECT_TRUE(completions[0].video.headers.empty());
  EXPECT_TRUE(completions[0].video.httpsOnly);
}

TEST_F(FalAdapter, AddressesOffFalsHostAreNeverAsked) {
  accepted("h", {{"falRequest",
                  {{"statusURL", "https://elsewhere.example/requests/q1/status"}, {"responseURL", "/m/requests/q1"}}}});
  EXPECT_FALSE(check("h"));
  const json stored = library.stored("h");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["message"], "Reconnecting to fal: Invalid fal address.");
  EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 20);
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(FalAdapter, ACancellationIsSentOnceThroughTheSavedAddress) {
  accepted("c", {{"cancelRequested", true}});
  library.answerWith([&](const ProviderRequest& request) {
    if (request.path == "/m/requests/q1/cancel") return ProviderReply::json(202, json::object());
    return ProviderReply::json(200, {{"status", "IN_QUEUE"}});
  });
  check("c");
  json stored = library.stored("c");
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["message"], "Queued on fal.");
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
  library.clock = library.clock.load() + 30;
  check("c");
  const auto cancels = library.requests("PUT", "/m/requests/q1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].header("Authorization"), "Key fal-key");

  // What the cancellation said, when the status request then fails.
  accepted("d", {{"cancelRequested", true}});
  library.answerWith([&](const ProviderRequest& request) {
    if (request.method == "PUT") return ProviderReply::json(400, json::object());
    return ProviderReply::lost();
  });
  check("d");
  stored = library.stored("d");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_TRUE(stored["message"].get<std::string>().starts_with("Reconnecting to fal: The request to 127.0.0.1"))
      << stored["message"];
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
}

}  // namespace

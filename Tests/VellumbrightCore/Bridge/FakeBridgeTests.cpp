/*
 * Runs the fake bridge over real HTTP and compares its replies with its own record of what
 * arrived. Each test starts a bridge of its own, sends requests built by `call` or `submission`,
 * then reads the reply, the log or the counters. A scripted reply goes before the rules, and the
 * rules before the job store; the tests take these layers one at a time. Job ids follow the order
 * in which jobs are stored, so tests that name "job-1" or "job-2" send their submissions one after
 * another.
 */
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"

#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"

// The fake bridge the bridge and render-queue suites rely on behaves as the protocol says.
namespace {

using nlohmann::json;
using vb::platform::Http;
using vb::platform::HttpRequest;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;

// An empty `key` leaves the X-API-Key header out altogether, which is how a test sends a request
// without a key.
HttpRequest call(const FakeBridge& bridge, const std::string& method, const std::string& path,
                 const std::string& key = "") {
  HttpRequest request;
  request.method = method;
  request.url = bridge.base() + path;
  request.headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) request.headers.emplace_back("X-API-Key", key);
  request.timeout = 10;
  return request;
}

HttpRequest submission(const FakeBridge& bridge, const std::string& clientRef, const std::string& key = "") {
  HttpRequest request = call(bridge, "POST", "/jobs", key);
  std::string contentType;
  // Has to run before the headers are set, because it hands back the content type they need in
  // `contentType`.
  request.body = Http::multipart({{"workflow", "av", std::nullopt, std::nullopt},
                                  {"client_ref", clientRef, std::nullopt, std::nullopt},
                                  {"image", "PNG", "ref 1.png", "image/png"},
                                  {"audio", "WAV", "take.wav", "audio/wav"}},
                                 contentType);
  // Replaces the whole list made by `call`, its JSON content type and any key included, so the key
  // is added again below.
  request.headers = {{"Content-Type", contentType}};
  if (!key.empty()) request.headers.emplace_back("X-API-Key", key);
  return request;
}

// The submission without a key is refused but still logged. It stores no job, so the second
// submission is the one that becomes "job-1".
TEST(FakeBridge, ServesTheJobProtocolWithAJobStoreAndALog) {
  FakeBridge bridge("k");
  EXPECT_EQ(Http::send(submission(bridge, "r1")).status, 401) << "the key is required";

  const auto submitted = Http::send(submission(bridge, "r1", "k"));
  EXPECT_EQ(submitted.status, 200);
  EXPECT_EQ(json::parse(submitted.body)["prompt_id"], "job-1");
  const auto log = bridge.log();
  ASSERT_EQ(log.size(), 2u);
  ASSERT_EQ(log[1].parts.size(), 4u);
  std::vector<std::string> names;
  for (const auto& part : log[1].parts) names.push_back(part.name);
  EXPECT_EQ(names, (std::vector<std::string>{"workflow", "client_ref", "image", "audio"})) << "in arrival order";
  EXPECT_EQ(log[1].parts[2].filename, "ref 1.png");
  EXPECT_EQ(log[1].parts[2].content, "PNG");
  EXPECT_EQ(log[1].apiKey, "k");
  // Counts both POSTs with this reference, the refused one too, while the lookup below lists the
  // single stored job.
  EXPECT_EQ(bridge.posts("r1"), 2);

  EXPECT_EQ(json::parse(Http::send(call(bridge, "GET", "/v1/jobs?client_ref=r1", "k")).body),
            json::parse(R"([{"client_ref":"r1","prompt_id":"job-1"}])"));
  EXPECT_EQ(json::parse(Http::send(call(bridge, "GET", "/jobs/job-1", "k")).body), json::parse(R"({"status":"queued"})"));
  EXPECT_EQ(Http::send(call(bridge, "GET", "/jobs/job-1/video", "k")).status, 404);
  bridge.setJob("job-1", "completed");
  const auto video = Http::send(call(bridge, "GET", "/jobs/job-1/video", "k"));
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.body, "MP4DATA");
  EXPECT_EQ(Http::send(call(bridge, "DELETE", "/jobs/nope", "k")).status, 404);
}

// The count goes 3 after the submissions, 2 once job-1 fails, 1 once job-2 is cancelled and 2
// again with "d". The most at once stays 3, since it never goes down.
TEST(FakeBridge, CountsUnfinishedJobsAndTheirMost) {
  FakeBridge bridge;
  for (const char* reference : {"a", "b", "c"}) Http::send(submission(bridge, reference));
  EXPECT_EQ(bridge.unfinished(), 3);
  bridge.setJob("job-1", "failed", "boom");
  EXPECT_EQ(json::parse(Http::send(call(bridge, "GET", "/jobs/job-1")).body),
            json::parse(R"({"status":"failed","error":"boom"})"));
  Http::send(call(bridge, "DELETE", "/jobs/job-2"));
  EXPECT_EQ(bridge.jobStatus("job-2"), "cancelled");
  EXPECT_EQ(bridge.unfinished(), 1);
  Http::send(submission(bridge, "d"));
  EXPECT_EQ(bridge.unfinished(), 2);
  EXPECT_EQ(bridge.maxUnfinished(), 3);
}

TEST(FakeBridge, ScriptedRepliesWithOrWithoutABody) {
  FakeBridge bridge;
  struct Case {
    int status;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {{401, R"({"detail":"no"})"}, {408, std::nullopt}, {409, R"({"detail":"busy"})"},
                                   {429, std::nullopt},        {500, "oops"},       {503, std::nullopt}};
  // All six replies are queued for the same path before the first request, so the loop below also
  // checks their order.
  for (const auto& c : cases) bridge.script("GET", "/jobs/x", FakeBridgeReply::with(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto reply = Http::send(call(bridge, "GET", "/jobs/x"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body.value_or(""));
  }
  EXPECT_EQ(Http::send(call(bridge, "GET", "/jobs/x")).status, 404) << "scripts are used up in order";
}

TEST(FakeBridge, RulesFollowTheInjectedClock) {
  double now = 100;
  // The clock reads `now` by reference, so assigning to it between two requests moves the bridge's
  // time without any waiting.
  FakeBridge bridge(std::nullopt, [&] { return now; });
  bridge.rule([](const vb::test::FakeBridgeRequest& request, double at) -> std::optional<FakeBridgeReply> {
    if (request.path != "/jobs/job-1" || at < 200) return std::nullopt;
    return FakeBridgeReply::with(200, R"({"status":"running"})");
  });
  Http::send(submission(bridge, "r"));
  EXPECT_EQ(json::parse(Http::send(call(bridge, "GET", "/jobs/job-1")).body)["status"], "queued");
  now = 200;
  EXPECT_EQ(json::parse(Http::send(call(bridge, "GET", "/jobs/job-1")).body)["status"], "running");
}

TEST(FakeBridge, HoldsAReplyUntilReleased) {
  FakeBridge bridge;
  FakeBridgeReply held = FakeBridgeReply::with(200, R"({"status":"running"})");
  held.hold = true;
  // `pending` is declared after the bridge, so on leaving the test its destructor waits for the
  // request before the bridge goes.
  bridge.script("GET", "/jobs/slow", held);
  auto pending = std::async(std::launch::async, [&] { return Http::send(call(bridge, "GET", "/jobs/slow")); });
  // Waits for the fake's own report that the reply is parked, not for time to pass.
  while (bridge.holding() == 0) std::this_thread::yield();
  // Frees only what is held at this moment; called before the reply was parked, it would leave the
  // request waiting.
  bridge.release();
  EXPECT_EQ(pending.get().status, 200);
}

}  // namespace

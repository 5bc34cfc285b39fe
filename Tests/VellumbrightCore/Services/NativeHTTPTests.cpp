#include "VellumbrightCore/Services/NativeHTTP.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Uuid.hpp"
#include "ProviderServer.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;

class NativeHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeModelPrices::store(std::nullopt);
    NativeMeter::setRecorder([this](const NativeBillingEntry& entry) { entries.push_back(entry); });
  }
  void TearDown() override {
    NativeMeter::setGate(std::nullopt);
    NativeMeter::setRecorder(std::nullopt);
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  }

  std::string send(const platform::HttpRequest& request) {
    return NativeHTTP::send(request, http.send(), [this](double seconds, std::stop_token) { waits.push_back(seconds); });
  }

  platform::HttpRequest post(const std::string& path, const std::string& body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = server.base() + path;
    request.body = body;
    return request;
  }

  test::ProviderServer server;
  test::LoopbackHttp http;
  std::vector<double> waits;
  std::vector<NativeBillingEntry> entries;
  std::vector<NativeCallGate> asked;
};

TEST_F(NativeHTTPTest, ARefusingGateSendsNothing) {
  NativeMeter::setGate([](const NativeCallGate&) { throw NativeFailure("Stopped by the test gate."); });
  try {
    send(post("api/chat", R"({"model":"qwen"})"));
    FAIL() << "not refused";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Stopped by the test gate.");
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(entries.empty());
}

TEST_F(NativeHTTPTest, AnAllowingGateSeesTheLocalCallAndTheBoundContext) {
  NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
  server.reply(200, R"({"message":{"content":"hi"}})");
  NativeMeterContext bound;
  bound.bookID = "b";
  bound.takeID = "t";
  {
    TaskContext::Scope scope(bound);
    EXPECT_EQ(send(post("api/chat", R"({"model":"qwen"})")), R"({"message":{"content":"hi"}})");
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].billable);
  EXPECT_EQ(asked[0].location, NativeDataLocation::local);
  EXPECT_EQ(asked[0].provider, "Ollama");
  EXPECT_EQ(asked[0].context, bound);
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(entries.empty());  // work on this computer is never recorded
}

TEST_F(NativeHTTPTest, RetriesAreGatedOnceAndRecordedFromTheSuccessfulReply) {
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
  std::string id = "chatcmpl-" + platform::Uuid::makeLower();
  server.reply(503, R"({"error":{"message":"busy"}})");
  server.reply(200, Json{{"id", id}, {"model", "gpt-6.1-sol"},
                         {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}
                        .dump());
  send(post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})"));
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_EQ(waits.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "OpenAI");
  EXPECT_TRUE(asked[0].billable);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NEAR(entries[0].estimatedUSD, 0.004, 1e-15);

  for (int i = 0; i < 3; ++i) server.reply(500, R"({"error":{"message":"down"}})");
  EXPECT_THROW(send(post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})")), NativeProviderError);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(NativeHTTPTest, TimeLimitsAreRaisedToTheResourceLimit) {
  struct Case {
    double own;
    double idle;
  };
  for (const auto& c : std::vector<Case>{{30, 300}, {900, 900}, {0, 300}}) {
    SCOPED_TRACE(c.own);
    server.reply(200, "{}");
    auto request = post("v1/x", "{}");
    request.idleTimeout = c.own;
    send(request);
    EXPECT_EQ(http.sent.back().idleTimeout, c.idle);
    EXPECT_EQ(http.sent.back().timeout, 300);
  }
}

TEST_F(NativeHTTPTest, ARequestMayKeepItsOwnLimits) {
  server.reply(200, "{}");
  auto request = post("v1/x", "{}");
  request.idleTimeout = 1800;
  request.timeout = 3600;
  NativeHTTP::send(request, http.send(), [](double, std::stop_token) {}, {}, NativeHTTP::Limits::request);
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].idleTimeout, 1800);
  EXPECT_EQ(http.sent[0].timeout, 3600);
}

TEST_F(NativeHTTPTest, ARedirectedPaidRequestIsReportedAndNeverSentAgain) {
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
  struct Case {
    const char* method;
    int status;
  };
  std::size_t sent = 0;
  for (const Case& c : {Case{"POST", 307}, Case{"POST", 308}, Case{"PUT", 307}, Case{"PUT", 308}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    server.reply(c.status, "{}", {{"Location", server.base() + "second"}});
    auto request = post("v1/responses", R"({"model":"gpt-6.1-sol"})");
    request.method = c.method;
    try {
      // The real transport, so a followed redirect would reach the server's second path.
      NativeHTTP::send(request, {}, [this](double seconds, std::stop_token) { waits.push_back(seconds); });
      ADD_FAILURE() << "a redirect was taken for an answer";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "OpenAI answered with a redirect; the request was not sent again.");
    }
    auto received = server.received();
    ASSERT_EQ(received.size(), ++sent) << "exactly one request per call";
    EXPECT_EQ(received.back().path, "/v1/responses");
    EXPECT_EQ(received.back().method, c.method);
  }
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(entries.empty());
}

TEST_F(NativeHTTPTest, ASingleAttemptRequestIsSentOnceWhateverItsAnswer) {
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
  struct Case {
    const char* method;
    int status;
  };
  std::size_t sent = 0;
  for (const Case& c : {Case{"POST", 502}, Case{"POST", 429}, Case{"GET", 503}, Case{"POST", 400}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    // Only the first answer is scripted: a repeat would reach the server again.
    server.reply(c.status, R"({"error":{"message":"busy"}})");
    auto request = post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})");
    request.method = c.method;
    if (request.method == "GET") request.body.clear();
    request.singleAttempt = true;
    try {
      send(request);
      ADD_FAILURE() << "no failure";
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, c.status);
      EXPECT_EQ(error.attempts, 1);
      EXPECT_EQ(error.detail, "busy");
    }
    EXPECT_EQ(server.received().size(), ++sent);
  }
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(entries.empty());

  server.reply(200, Json{{"id", "chatcmpl-" + platform::Uuid::makeLower()}, {"model", "gpt-6.1-sol"},
                         {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}
                        .dump());
  auto paid = post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})");
  paid.singleAttempt = true;
  send(paid);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(NativeHTTPTest, SendOnceAsksNoGateKeepsItsLimitsAndRecordsOnlySuccess) {
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
  // Statuses come back as they are, once each: a temporary failure is never tried again.
  for (int status : {503, 429, 400}) {
    SCOPED_TRACE(status);
    server.reply(status, R"({"error":{"message":"busy"}})");
    auto request = post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})");
    request.timeout = 30;
    const platform::HttpResponse reply = NativeHTTP::sendOnce(request, http.send());
    EXPECT_EQ(reply.status, status);
    EXPECT_TRUE(http.sent.back().singleAttempt);
    EXPECT_EQ(http.sent.back().timeout, 30);
  }
  EXPECT_EQ(server.received().size(), 3u);
  EXPECT_TRUE(entries.empty());

  server.reply(200, Json{{"id", "chatcmpl-" + platform::Uuid::makeLower()}, {"model", "gpt-6.1-sol"},
                         {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}
                        .dump());
  EXPECT_EQ(NativeHTTP::sendOnce(post("v1/chat/completions", R"({"model":"gpt-6.1-sol"})"), http.send()).status, 200);
  EXPECT_EQ(entries.size(), 1u);

  server.reply(307, "{}", {{"Location", server.base() + "second"}});
  auto moved = post("v1/responses", R"({"model":"gpt-6.1-sol"})");
  moved.method = "PUT";
  EXPECT_THROW(NativeHTTP::sendOnce(moved), NativeFailure);
  EXPECT_EQ(server.received().size(), 5u);
  EXPECT_EQ(server.received().back().path, "/v1/responses");
  // The caller asked the gate before it recorded the request; sending asks it no more.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(NativeHTTPTest, PostSendsAJSONBodyWithABearerKey) {
  // `post` uses the real transport; the loopback server answers it.
  server.reply(200, R"({"ok":true})");
  EXPECT_EQ(NativeHTTP::post(server.base() + "v1/x", R"({"a":1})", "sk-test"), R"({"ok":true})");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, R"({"a":1})");
}

}  // namespace
}  // namespace vb

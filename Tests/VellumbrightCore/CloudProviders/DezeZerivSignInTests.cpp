#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/DezeZerivOAuthServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivSignIn.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

using nlohmann::json;

const std::string scopes = "models:read credits:read generations:read generations:write";

using test::Exchange;
using test::OAuthServer;

const platform::HttpSend fetch = [](const platform::HttpRequest& request) { return platform::Http::send(request); };

// Every sign-in notification posted while it lives.
class Posted {
 public:
  Posted()
      : token_(platform::NotificationCenter::defaultCenter().observe(
            NativeDezeZeriv::signInNeeded, [this](const platform::Notification& note) {
              std::lock_guard lock(mutex_);
              objects_.push_back(note.object);
            })) {}
  std::vector<std::string> objects() {
    std::lock_guard lock(mutex_);
    return objects_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> objects_;
  platform::NotificationCenter::Token token_;
};

TEST(DezeZerivSignIn, FormsPutFieldsInKeyOrderAndEncodeValues) {
  NativeDezeZeriv::api.set("https://dz.example/");
  const platform::HttpRequest request =
      NativeDezeZeriv::form("api/oauth/token", {{"z", "last"}, {"a", "a b+é"}, {"m", "x-y._~/:=&?"}});
  EXPECT_EQ(request.url, "https://dz.example/api/oauth/token");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout, 30);
  EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(request.body, "a=a%20b%2Bé&m=x-y._~%2F%3A%3D%26%3F&z=last");
  NativeDezeZeriv::api.set(std::nullopt);
}

TEST(DezeZerivSignIn, RegistrationMustGiveAClientID) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"created with a client id", 201, R"({"client_id":"c9"})", "c9"},
      {"ok without a client id", 200, R"({"client_secret":"s"})",
       "DezeZeriv did not accept Vellumbright’s sign-in (HTTP 200). Try again later."},
      {"refused", 400, R"({"client_id":"c9"})", "DezeZeriv did not accept Vellumbright’s sign-in (HTTP 400). Try again later."},
      {"not JSON", 503, "<html>down</html>", "DezeZeriv did not accept Vellumbright’s sign-in (HTTP 503). Try again later."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    OAuthServer server;
    server.answer("/api/oauth/register", item.status, item.body);
    server.answer("/api/oauth/device", 200,
                  R"({"device_code":"d1","user_code":"ABCD-EFGH","verification_uri":"https://dz.example/device"})");
    std::string outcome;
    try {
      outcome = NativeDezeZeriv::startSignIn(fetch, [] { return 1000.0; }).clientID;
    } catch (const NativeFailure& failure) {
      outcome = failure.message;
    }
    EXPECT_EQ(outcome, item.outcome);
    const auto sent = server.exchanges();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].path, "/api/oauth/register");
    EXPECT_EQ(sent[0].contentType, "application/json");
    EXPECT_EQ(json::parse(sent[0].body),
              json({{"client_name", "Vellumbright"},
                    {"redirect_uris", {"http://127.0.0.1/vellumbright"}},
                    {"grant_types", {"refresh_token", "urn:ietf:params:oauth:grant-type:device_code"}},
                    {"response_types", {"code"}},
                    {"token_endpoint_auth_method", "none"},
                    {"scope", scopes}}));
    EXPECT_EQ(sent.size(), item.outcome == "c9" ? 2u : 1u) << "no device request after a refusal";
    if (sent.size() == 2) {
      EXPECT_EQ(sent[1].body, "client_id=c9&resource=" +
                                  platform::Text::percentEncodedExceptLettersAndDigits(server.base() + "/mcp", "-._~") +
                                  "&scope=models%3Aread%20credits%3Aread%20generations%3Aread%20generations%3Awrite");
    }
  }
}

TEST(DezeZerivSignIn, DeviceRepliesGiveTheLinkCodeAndTimes) {
  struct Case {
    const char* name;
    int status;
    json reply;
    std::optional<NativeDezeZerivSignIn> signIn;
    std::string failure;
  };
  const std::string couldNot200 = "DezeZeriv could not start a sign-in (HTTP 200). Try again later.";
  const std::vector<Case> cases = {
      {"both links, a short interval, no expiry",
       200,
       {{"device_code", "d1"}, {"user_code", "U1"}, {"verification_uri", "https://dz.example/device"},
        {"verification_uri_complete", "https://dz.example/device?code=U1"}, {"interval", 2}},
       NativeDezeZerivSignIn{"U1", "https://dz.example/device?code=U1", 1600, 5, "d1", "c1"},
       ""},
      {"only the plain link, no interval",
       200,
       {{"device_code", "d2"}, {"user_code", "U2"}, {"verification_uri", "https://dz.example/device"}},
       NativeDezeZerivSignIn{"U2", "https://dz.example/device", 1600, 5, "d2", "c1"},
       ""},
      {"a longer interval and expiry",
       200,
       {{"device_code", "d3"}, {"user_code", "U3"}, {"verification_uri", "https://dz.example/d"}, {"interval", 8},
        {"expires_in", 900}},
       NativeDezeZerivSignIn{"U3", "https://dz.example/d", 1900, 8, "d3", "c1"},
       ""},
      {"an http link", 200, {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "http://dz.example/device"}},
       std::nullopt, couldNot200},
      {"an http complete link beside an https one",
       200,
       {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "https://dz.example/device"},
        {"verification_uri_complete", "http://dz.example/device?code=U"}},
       std::nullopt, couldNot200},
      {"no user code", 200, {{"device_code", "d"}, {"verification_uri", "https://dz.example/device"}}, std::nullopt,
       couldNot200},
      {"refused", 400, {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "https://dz.example/device"}},
       std::nullopt, "DezeZeriv could not start a sign-in (HTTP 400). Try again later."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    OAuthServer server;
    server.answer("/api/oauth/register", 201, R"({"client_id":"c1"})");
    server.answer("/api/oauth/device", item.status, item.reply.dump());
    if (item.signIn) {
      EXPECT_EQ(NativeDezeZeriv::startSignIn(fetch, [] { return 1000.0; }), *item.signIn);
    } else {
      EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::startSignIn(fetch, [] { return 1000.0; }); }), item.failure);
    }
  }
}

TEST(DezeZerivSignIn, PollsReadPendingRefusedAndFailedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string outcome;  // "pending" or the failure
  };
  const std::vector<Case> cases = {
      {"slow down", 400, R"({"error":"slow_down"})", "pending"},
      {"pending", 428, R"({"error":"authorization_pending"})", "pending"},
      {"no JSON", 400, "Bad Request", "DezeZeriv sign-in failed (HTTP 400)."},
      {"invalid grant", 400, R"({"error":"invalid_grant"})", "DezeZeriv sign-in failed (HTTP 400: invalid_grant)."},
      {"declined", 400, R"({"error":"access_denied"})", "The DezeZeriv sign-in was declined."},
      {"expired", 400, R"({"error":"expired_token"})", "The DezeZeriv sign-in code expired. Sign in again."},
      {"approved without a token", 200, R"({"token_type":"Bearer"})", "DezeZeriv returned no access token. Sign in again."},
  };
  const NativeDezeZerivSignIn signIn{"U", "https://dz.example/d", 1600, 5, "d1", "c1"};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    OAuthServer server;
    server.answer("/api/oauth/token", item.status, item.body);
    std::string outcome;
    try {
      outcome = NativeDezeZeriv::finishSignIn(signIn, fetch) ? "tokens" : "pending";
    } catch (const NativeFailure& failure) {
      outcome = failure.message;
    }
    EXPECT_EQ(outcome, item.outcome);
    const auto sent = server.exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "client_id=c1&device_code=d1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  }
}

TEST(DezeZerivTokens, DecodeAndEncode) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("{not json"),
        std::optional<std::string>(R"({"clientID":"c","expiresAt":1,"scope":"s"})"),
        std::optional<std::string>(R"({"clientID":"c","access":"a","refresh":5,"expiresAt":1,"scope":"s"})")}) {
    SCOPED_TRACE(text.value_or("(none)"));
    EXPECT_EQ(NativeDezeZerivTokens::decode(text), std::nullopt);
  }
  const NativeDezeZerivTokens withoutRefresh{"c", "a", std::nullopt, 1234.5, "s"};
  EXPECT_EQ(withoutRefresh.json(), R"({"access":"a","clientID":"c","expiresAt":1234.5,"scope":"s"})");
  EXPECT_EQ(NativeDezeZerivTokens::decode(withoutRefresh.json()), withoutRefresh);
  const NativeDezeZerivTokens full{"c", "a", "r", 99, "s"};
  EXPECT_EQ(NativeDezeZerivTokens::decode(full.json()), full);
}

using DezeZerivSignInKeyring = test::KeyringTest;

TEST_F(DezeZerivSignInKeyring, ApprovedTokensAreSavedAsOneCompactLine) {
  OAuthServer server;
  server.answer("/api/oauth/token", 200,
                R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":7200,"scope":"models:read","token_type":"Bearer"})");
  const NativeDezeZerivSignIn signIn{"U", "https://dz.example/d", 1600, 5, "d1", "c1"};
  const auto tokens = NativeDezeZeriv::finishSignIn(signIn, fetch, [] { return 5000.0; });
  ASSERT_TRUE(tokens);
  NativeDezeZeriv::saveTokens(*tokens);

  const auto stored = NativeSecrets::read("dezezeriv");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find('\n'), std::string::npos);
  EXPECT_EQ(*stored, json::parse(*stored).dump()) << "compact";
  EXPECT_EQ(json::parse(*stored), json({{"clientID", "c1"}, {"access", "at-1"}, {"refresh", "rt-1"}, {"expiresAt", 12200.0},
                                        {"scope", "models:read"}}));
  restart();
  EXPECT_EQ(NativeDezeZerivTokens::decode(NativeSecrets::read("dezezeriv")), tokens);
}

TEST(DezeZerivAccessToken, UsesValidTokensAndRefreshesDueOnes) {
  OAuthServer server;
  server.answer("/api/oauth/token", 200, R"({"access_token":"a2"})");
  double now = 10'000;
  const platform::NowFunction clock = [&] { return now; };
  std::vector<NativeDezeZerivTokens> saved;
  const NativeDezeZeriv::SaveTokens save = [&](const NativeDezeZerivTokens& tokens) { saved.push_back(tokens); };

  const NativeDezeZerivTokens valid{"c0", "a0", "r0", now + 61, "s"};
  EXPECT_EQ(NativeDezeZeriv::accessToken(valid.json(), "Rendering with DezeZeriv", fetch, save, clock), "a0");
  EXPECT_TRUE(server.exchanges().empty());
  EXPECT_TRUE(saved.empty());

  const NativeDezeZerivTokens due{"c1", "a1", "r1", now + 59, "old scope"};
  EXPECT_EQ(NativeDezeZeriv::accessToken(due.json(), "Rendering with DezeZeriv", fetch, save, clock), "a2");
  const auto sent = server.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/oauth/token");
  EXPECT_EQ(sent[0].body, "client_id=c1&grant_type=refresh_token&refresh_token=r1");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (NativeDezeZerivTokens{"c1", "a2", "r1", now + 3600, scopes}));
}

TEST(DezeZerivAccessToken, MissingTokensAskForTheSignIn) {
  OAuthServer server;
  const std::string missing =
      "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv and "
      "click Sign In to DezeZeriv.";
  const NativeDezeZerivTokens noRefresh{"c-none", "a", std::nullopt, 0, "s"};
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("garbage"), std::optional<std::string>(noRefresh.json())}) {
    SCOPED_TRACE(stored.value_or("(none)"));
    Posted posted;
    EXPECT_EQ(test::failureMessage([&] {
                NativeDezeZeriv::accessToken(stored, "Rendering with DezeZeriv", fetch, [](const auto&) {},
                                             [] { return 100.0; });
              }),
              missing);
    EXPECT_EQ(posted.objects(), std::vector<std::string>{missing});
    EXPECT_TRUE(NativeDezeZeriv::needsSignIn(missing));
  }
  EXPECT_TRUE(server.exchanges().empty());
}

TEST_F(DezeZerivSignInKeyring, RefusedRefreshesLeaveTheStoredTokens) {
  struct Case {
    const char* name;
    int status;
    std::string message;
    bool notifies;
  };
  const std::string notAnswering429 = "DezeZeriv is not answering (HTTP 429). Try again shortly.";
  const std::string notAnswering503 = "DezeZeriv is not answering (HTTP 503). Try again shortly.";
  const std::vector<Case> cases = {
      {"too many requests", 429, notAnswering429, false},
      {"unavailable", 503, notAnswering503, false},
      {"unauthorised", 401, NativeDezeZeriv::signInEnded, true},
      {"bad request", 400, NativeDezeZeriv::signInEnded, true},
  };
  int serial = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    OAuthServer server;
    server.answer("/api/oauth/token", item.status, R"({"error":"x"})");
    const NativeDezeZerivTokens due{"c-refused", "a", "r-refused-" + std::to_string(++serial), 100, "s"};
    NativeDezeZeriv::saveTokens(due);
    const auto before = NativeSecrets::read("dezezeriv");
    Posted posted;
    const std::string message = test::failureMessage(
        [&] { NativeDezeZeriv::accessToken(before, "Rendering with DezeZeriv", fetch, NativeDezeZeriv::saveTokens, [] {
                return 1000.0;
              }); });
    EXPECT_EQ(message, item.message);
    EXPECT_EQ(server.exchanges().size(), 1u);
    EXPECT_EQ(NativeSecrets::read("dezezeriv"), before);
    EXPECT_EQ(posted.objects(), item.notifies ? std::vector<std::string>{NativeDezeZeriv::signInEnded}
                                              : std::vector<std::string>{});
    EXPECT_EQ(NativeDezeZeriv::needsSignIn(message), item.notifies);
  }
}

TEST(DezeZerivAccessToken, OneRefreshServesEveryCallerOfTheSpentToken) {
  OAuthServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool first = true, arrived = false, secondAsked = false;
  int posts = 0;
  server.on("/api/oauth/token", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++posts;
    if (first) {
      first = false;
      arrived = true;
      changed.notify_all();
      // Holds its answer until the second caller is on its way to the refresh.
      changed.wait(lock, [&] { return secondAsked; });
    }
    response.set_content(R"({"access_token":"a-new","refresh_token":"r-new","expires_in":3600})", "application/json");
  });
  const NativeDezeZerivTokens due{"c-both", "a-old", "r-spent", 1030, "s"};
  const std::string stored = due.json();
  std::vector<NativeDezeZerivTokens> saved;
  std::mutex savedMutex;
  const NativeDezeZeriv::SaveTokens save = [&](const NativeDezeZerivTokens& tokens) {
    std::lock_guard lock(savedMutex);
    saved.push_back(tokens);
  };

  std::string firstToken, secondToken;
  std::thread one([&] {
    firstToken = NativeDezeZeriv::accessToken(stored, "Rendering with DezeZeriv", fetch, save, [] { return 1000.0; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived; });
  }
  std::thread two([&] {
    secondToken = NativeDezeZeriv::accessToken(stored, "Rendering with DezeZeriv", fetch, save, [&] {
      {
        std::lock_guard lock(mutex);
        secondAsked = true;
      }
      changed.notify_all();
      return 1000.0;
    });
  });
  one.join();
  two.join();
  EXPECT_EQ(firstToken, "a-new");
  EXPECT_EQ(secondToken, "a-new");
  EXPECT_EQ(posts, 1);
  ASSERT_EQ(saved.size(), 1u) << "the older tokens are never saved over the newer ones";
  EXPECT_EQ(saved[0].refresh, std::optional<std::string>("r-new"));

  EXPECT_EQ(NativeDezeZeriv::accessToken(stored, "Rendering with DezeZeriv", fetch, save, [] { return 1500.0; }), "a-new");
  EXPECT_EQ(posts, 1) << "the spent refresh token is never sent again";
  EXPECT_EQ(saved.size(), 1u);
}

}  // namespace
}  // namespace vb

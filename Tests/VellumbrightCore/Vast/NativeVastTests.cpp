#include "VellumbrightCore/Vast/NativeVast.hpp"

#include <gtest/gtest.h>

#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;

class NativeVastTest : public ::testing::Test {
 protected:
  NativeVastTest() { NativeVast::base.set("https://vast.test/api/"); }
  ~NativeVastTest() override { NativeVast::base.set(std::nullopt); }

  NativeVast manager(std::optional<std::string> key) {
    return NativeVast(
        folder.path(), [key](const std::string& account) { return account == "vast" ? key : std::nullopt; },
        [this](const platform::HttpRequest& request) {
          sent.push_back(request);
          return reply;
        });
  }

  test::TempDir folder;
  std::vector<platform::HttpRequest> sent;
  std::string reply = "{}";
};

TEST_F(NativeVastTest, RequestCarriesTheKeyAndTheJsonBody) {
  reply = R"({"success":true,"instances":[]})";
  NativeVast vast = manager("k3y");
  EXPECT_EQ(vast.api("instances/?limit=25", "PUT", json{{"label", "a"}}, "v1"),
            (json{{"success", true}, {"instances", json::array()}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].url, "https://vast.test/api/v1/instances/?limit=25");
  EXPECT_EQ(sent[0].timeout, 30);
  EXPECT_EQ(sent[0].headers, (platform::HttpHeaders{{"Authorization", "Bearer k3y"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[0].body, R"({"label":"a"})");

  reply = R"({"results":[]})";
  EXPECT_EQ(vast.api("charges/", "GET", std::nullopt, "v0"), (json{{"results", json::array()}}));
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(NativeVastTest, FailuresSayWhatWentWrongWithoutTheKey) {
  const std::string missing = NativeProviderKey::missingMessage("vast", "Renting and managing GPU servers");
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    NativeVast vast = manager(key);
    EXPECT_EQ(test::failureMessage([&] { vast.api("instances/", "GET", std::nullopt, "v0"); }), missing);
  }
  EXPECT_TRUE(sent.empty());

  NativeVast vast = manager("secret-key");
  struct Case {
    std::string reply, expected;
  };
  const std::vector<Case> cases = {
      {R"({"success":false,"error":"no_such_ask","msg":"Offer not available"})",
       "Vast PUT asks/7/ failed: no_such_ask; Offer not available"},
      {R"({"success":false,"error":"bad key secret-key"})", "Vast PUT asks/7/ failed: bad key [redacted]"},
      {R"({"success":false})", "Vast PUT asks/7/ failed. No error details were returned."},
      {"[1,2]", "Vast PUT asks/7/ returned an invalid response."},
      {"not json", "Vast PUT asks/7/ returned an invalid response."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reply);
    reply = item.reply;
    EXPECT_EQ(test::failureMessage([&] { vast.api("asks/7/", "PUT", json::object(), "v0"); }), item.expected);
  }
  reply = R"({"success":"no"})";
  EXPECT_EQ(vast.api("asks/7/", "PUT", std::nullopt, "v0"), (json{{"success", "no"}}));
}

TEST(NativeVastFailure, SentenceAndRedaction) {
  EXPECT_EQ(NativeVast::requestFailure(R"({"error":"","detail":"bad"})", "PUT", "/api/v0/asks/7/", 400, ""),
            "Vast PUT /api/v0/asks/7/ failed (HTTP 400): bad");
  EXPECT_EQ(NativeVast::requestFailure("", "GET", "/api/v0/x", 500, ""),
            "Vast GET /api/v0/x failed (HTTP 500). No error details were returned.");
  EXPECT_EQ(NativeVast::requestFailure(std::string(5000, 'x'), "GET", "r", 500, ""),
            "Vast GET r failed (HTTP 500). No error details were returned.");
  const std::string longDetail = json{{"error", std::string(5000, 'z')}}.dump();
  EXPECT_EQ(NativeVast::requestFailure(longDetail, "GET", "r", std::nullopt, "").size(), 1200u);

  const std::string hex64 = std::string(48, 'a') + "0123456789abcdef";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc.def next", "Authorization: Bearer [redacted] next"},
      {"authorization:bearer   xyz", "authorization:bearer   [redacted]"},
      {"MY_API_KEY = value rest", "MY_API_KEY = [redacted] rest"},
      {"token=abc", "token=[redacted]"},
      {"api key: 12345", "api key: [redacted]"},
      {hex64, "[redacted]0123456789abcdef"},
      {"nothing secret", "nothing secret"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(NativeVast::redact(item.text), item.expected);
  }
}

TEST(NativeVastSend, StandardSendReportsHttpFailures) {
  test::LoopbackHttpServer server;
  server.server().Get("/api/v0/ok", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"fine":true})", "application/json");
  });
  server.server().Put("/api/v0/asks/7/", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 400;
    response.set_content(R"({"error":"","detail":"bad for )" + request.get_header_value("Authorization") + R"("})",
                         "application/json");
  });
  server.start();
  platform::HttpRequest request;
  request.url = server.url("/api/v0/ok");
  EXPECT_EQ(NativeVast::standardSend(request), R"({"fine":true})");
  request.method = "PUT";
  request.url = server.url("/api/v0/asks/7/?x=1");
  request.headers = {{"Authorization", "Bearer sekrit-key-123"}};
  EXPECT_EQ(test::failureMessage([&] { NativeVast::standardSend(request); }),
            "Vast PUT /api/v0/asks/7/ failed (HTTP 400): bad for Bearer [redacted]");
}

}  // namespace
}  // namespace vb

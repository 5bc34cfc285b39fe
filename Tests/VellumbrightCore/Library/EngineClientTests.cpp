#include "VellumbrightCore/Library/EngineClient.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using nlohmann::json;

const std::string token = std::string(32, 'a') + std::string(32, '7');
const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";

json handshake(const std::string& base) {
  return {{"type", "ready"}, {"protocolVersion", 1}, {"engineId", "e1"}, {"baseURL", base}, {"token", token}, {"readOnly", true}};
}

std::string refusal(const json& document) {
  try {
    EngineReady ready = document.get<EngineReady>();
    EngineClient client(ready);
    client.close();
  } catch (const EngineError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(EngineReady, AcceptsOnlyAReadOnlyEngineOnTheLoopbackAddress) {
  const std::string refused = "The local engine returned an incompatible or unsafe launch response.";
  struct Case {
    std::string label;
    std::function<void(json&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as given", [](json&) {}, true},
      {"trailing slash", [](json& h) { h["baseURL"] = "http://127.0.0.1:8123/"; }, true},
      {"upper-case token", [](json& h) { h["token"] = std::string(64, 'F'); }, true},
      {"writable", [](json& h) { h["readOnly"] = false; }, false},
      {"host name", [](json& h) { h["baseURL"] = "http://localhost:8123"; }, false},
      {"other loopback form", [](json& h) { h["baseURL"] = "http://[::1]:8123"; }, false},
      {"https", [](json& h) { h["baseURL"] = "https://127.0.0.1:8123"; }, false},
      {"no port", [](json& h) { h["baseURL"] = "http://127.0.0.1"; }, false},
      {"port 0", [](json& h) { h["baseURL"] = "http://127.0.0.1:0"; }, false},
      {"port 65536", [](json& h) { h["baseURL"] = "http://127.0.0.1:65536"; }, false},
      {"path", [](json& h) { h["baseURL"] = "http://127.0.0.1:8123/api"; }, false},
      {"user", [](json& h) { h["baseURL"] = "http://me@127.0.0.1:8123"; }, false},
      {"query", [](json& h) { h["baseURL"] = "http://127.0.0.1:8123/?a=b"; }, false},
      {"fragment", [](json& h) { h["baseURL"] = "http://127.0.0.1:8123#x"; }, false},
      {"63-character token", [](json& h) { h["token"] = std::string(63, 'a'); }, false},
      {"65-character token", [](json& h) { h["token"] = std::string(65, 'a'); }, false},
      {"letter after F", [](json& h) { h["token"] = std::string(63, 'a') + "g"; }, false},
      {"fullwidth digit", [](json& h) { h["token"] = std::string(63, 'a') + "\xef\xbc\x91"; }, false},
      {"protocol 2", [](json& h) { h["protocolVersion"] = 2; }, false},
      {"other type", [](json& h) { h["type"] = "Ready"; }, false},
      {"missing engine id", [](json& h) { h.erase("engineId"); }, false},
      {"read-only as text", [](json& h) { h["readOnly"] = "true"; }, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    json document = handshake("http://127.0.0.1:8123");
    item.change(document);
    EXPECT_EQ(refusal(document), item.accepted ? "(accepted)" : refused);
  }
}

TEST(LaunchConfiguration, WritesAllFourKeysAndChecksTheLibraryName) {
  LaunchConfiguration configuration("/data", "vellumbright_desktop");
  EXPECT_EQ(json(configuration),
            (json{{"protocolVersion", 1}, {"dataDirectory", "/data"}, {"database", "vellumbright_desktop"}, {"storage", "sqlite"}}));
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"vellumbright_desktop", true},
      {"vellumbright_desktop_a", true},
      {"vellumbright_desktop_" + std::string(35, 'Z'), true},
      {"vellumbright_desktop_A-b_9", true},
      {"vellumbright_desktop_", false},
      {"vellumbright_desktop_" + std::string(36, 'z'), false},
      {"Vellumbright_desktop", false},
      {"vellumbright_desktop_a.b", false},
      {"vellumbright_desktopx", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    bool valid = true;
    try {
      LaunchConfiguration(".", item.name).validate();
    } catch (const LaunchConfigurationError& error) {
      valid = false;
      EXPECT_EQ(error.kind, LaunchConfigurationError::Kind::database);
    }
    EXPECT_EQ(valid, item.valid);
  }
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = loopback.server();
    server.Get("/api/books", [this](const httplib::Request& request, httplib::Response& response) {
      requests++;
      authorization = request.get_header_value("Authorization");
      response.set_content(R"([{"id":"b1","title":"Dune","chapters":2}])", "application/json");
    });
    server.Get("/api/projects", [this](const httplib::Request&, httplib::Response& response) {
      requests++;
      response.status = reply;
      response.set_content(replyBody, "application/json");
    });
    server.Get(R"(/api/projects/([^/]+)/takes)", [this](const httplib::Request& request, httplib::Response& response) {
      requests++;
      target = request.target;
      response.set_content(R"({"items":[],"total":0,"nextCursor":"t2"})", "application/json");
    });
    server.Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
      requests++;
      // Plain http off this computer: a redirect the transport never follows.
      response.set_redirect("http://192.0.2.1/api/books");
    });
    loopback.start();
    client = std::make_unique<EngineClient>(handshake(loopback.base()).get<EngineReady>());
  }
  void TearDown() override {
    client->close();
    loopback.stop();
  }

  std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const EngineError& error) {
      return error.what();
    }
    return "(no failure)";
  }

  test::LoopbackHttpServer loopback;
  std::unique_ptr<EngineClient> client;
  std::atomic<int> requests{0};
  std::string authorization;
  std::string target;
  int reply = 200;
  std::string replyBody = "[]";
};

TEST_F(EngineClientTest, ListsBooksWithTheBearerToken) {
  auto books = client->books();
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0], (Book{"b1", "Dune", 2}));
  EXPECT_EQ(authorization, "Bearer " + token);
}

TEST_F(EngineClientTest, PagesThroughTakesWithACursor) {
  TakePage page = client->takes(chapterID);
  EXPECT_EQ(target, "/api/projects/" + chapterID + "/takes");
  EXPECT_EQ(page.nextCursor, "t2");
  client->takes(chapterID, *page.nextCursor);
  EXPECT_EQ(target, "/api/projects/" + chapterID + "/takes?cursor=t2");
}

TEST_F(EngineClientTest, RefusesAChapterIdThatIsNotAUuidBeforeSending) {
  EXPECT_EQ(failure([&] { client->takes("../books"); }), "The local engine returned an invalid response.");
  EXPECT_EQ(failure([&] { client->takes("chapter-1"); }), "The local engine returned an invalid response.");
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(EngineClientTest, ErrorRepliesCarryTheEnginesTextAndStatus) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":"gone"})", "gone (404)"},
      {500, "", "Local request failed. (500)"},
      {503, R"({"message":"busy"})", "Local request failed. (503)"},
      {401, R"({"error":5})", "Local request failed. (401)"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.status);
    reply = item.status;
    replyBody = item.body;
    try {
      client->chapters();
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.kind, EngineError::Kind::requestFailed);
      EXPECT_EQ(error.status, item.status);
      EXPECT_EQ(error.what(), item.text);
    }
  }
}

TEST_F(EngineClientTest, NeverFollowsARedirectOffThisComputer) {
  EngineReady ready = handshake(loopback.base()).get<EngineReady>();
  // A client whose every request goes to /moved, which redirects to a page that would answer.
  EngineClient redirected(ready, [](const platform::HttpRequest& request) {
    platform::HttpRequest moved = request;
    moved.url = request.url.substr(0, request.url.find("/api")) + "/moved";
    EXPECT_TRUE(request.direct);
    return platform::Http::send(moved);
  });
  try {
    redirected.books();
    ADD_FAILURE() << "followed";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.status, 302);
  }
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(EngineClientTest, BodyThatIsNotTheExpectedJsonFailsWithTheDecodersError) {
  replyBody = "not json";
  EXPECT_THROW(client->chapters(), nlohmann::json::exception);
  replyBody = R"([{"id":1}])";
  EXPECT_THROW(client->chapters(), NativeFailure);
}

}  // namespace
}  // namespace vb

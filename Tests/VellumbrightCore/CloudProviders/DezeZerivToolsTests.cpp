#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Notifications.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using nlohmann::json;

// DezeZeriv's tool endpoint on loopback: every call gets the status, type and body the test set.
class ToolServer {
 public:
  ToolServer() {
    http_.server().Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      response.status = status_;
      response.set_content(body_, type_);
    });
    http_.start();
    NativeDezeZeriv::api.set(http_.base());
  }
  ~ToolServer() {
    http_.stop();
    NativeDezeZeriv::api.set(std::nullopt);
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_, type_;
  std::vector<httplib::Request> requests_;
};

json toolText(const std::string& text, bool isError = false) {
  return {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", isError}}}};
}

TEST(DezeZerivTools, CallsCarryTheProtocolHeadersAndOneJsonRpcRequest) {
  ToolServer server;
  server.answer(200, toolText(R"({"quote_id":"q1"})").dump());
  std::vector<platform::HttpRequest> sent;
  const platform::HttpSend fetch = [&](const platform::HttpRequest& request) {
    sent.push_back(request);
    return platform::Http::send(request);
  };
  const json answer = NativeDezeZeriv::call("preview_generation", {{"model", "seedance-2"}}, "tok-1", fetch, 120);
  EXPECT_EQ(answer, json({{"quote_id", "q1"}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, 120);
  EXPECT_EQ(sent[0].method, "POST");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].get_header_value("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body, json({{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "preview_generation"}, {"arguments", {{"model", "seedance-2"}}}}}}));
  EXPECT_TRUE(body["id"].is_number_integer());
}

TEST(DezeZerivTools, RepliesInEitherFormBecomeTheToolsAnswer) {
  const std::string response = toolText(R"({"id":"g1"})").dump();
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string thousand(1000, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    std::optional<json> answer;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"an event stream ending in the response", 200,
       "event: message\ndata: " + notification + "\ndata: " + response + "\n\n", "text/event-stream", json{{"id", "g1"}}, ""},
      {"carriage returns between lines", 200, "event: message\r\ndata:" + response + "\r\n\r\n", "text/event-stream",
       json{{"id", "g1"}}, ""},
      {"the later of two responses wins", 200,
       "data: " + toolText(R"({"id":"first"})").dump() + "\ndata: " + response + "\n\n", "text/event-stream",
       json{{"id", "g1"}}, ""},
      {"notifications only", 200, "event: message\ndata: " + notification + "\n\n", "text/event-stream", std::nullopt,
       "DezeZeriv sent an answer Vellumbright could not read."},
      {"a data line after a space is no data line", 200, " data: " + response + "\n\n", "text/event-stream", std::nullopt,
       "DezeZeriv sent an answer Vellumbright could not read."},
      {"structured content comes first", 200,
       json({{"result", {{"structuredContent", {{"a", 1}}}, {"content", {{{"text", R"({"b":2})"}}}}}}}).dump(),
       "application/json", json{{"a", 1}}, ""},
      {"halves of one object", 200,
       json({{"result", {{"content", {{{"text", R"({"a":)"}}, {{"type", "image"}}, {{"text", R"(1})"}}}}}}}).dump(),
       "application/json", json{{"a", 1}}, ""},
      {"text that is no object", 200, toolText("Generation started").dump(), "application/json", json::object(), ""},
      {"neither result nor error", 200, R"({"jsonrpc":"2.0","id":1})", "application/json", json::object(), ""},
      {"a tool error is cut to 600 characters", 200, toolText(thousand, true).dump(), "application/json", std::nullopt,
       "DezeZeriv: " + thousand.substr(0, 600)},
      {"a tool error without text", 200, json({{"result", {{"isError", true}}}}).dump(), "application/json", std::nullopt,
       "DezeZeriv: the request failed"},
      {"an RPC error without a message", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", "application/json",
       std::nullopt, "DezeZeriv: the request failed."},
      {"an RPC error with a message", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool"}})",
       "application/json", std::nullopt, "DezeZeriv: Unknown tool."},
      {"not JSON at all", 200, "<html>hello</html>", "text/html", std::nullopt,
       "DezeZeriv sent an answer Vellumbright could not read."},
      {"forbidden", 403, R"({"error":{"code":"forbidden","message":"No access"}})", "application/json", std::nullopt,
       NativeProviderError::fromBody(403, R"({"error":{"code":"forbidden","message":"No access"}})").message},
  };
  ToolServer server;
  const platform::HttpSend fetch = [](const platform::HttpRequest& request) { return platform::Http::send(request); };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    server.answer(item.status, item.body, item.type);
    if (item.answer) {
      EXPECT_EQ(NativeDezeZeriv::call("get_media_generation", {{"id", "g1"}}, "t", fetch, 120), *item.answer);
    } else {
      EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::call("get_media_generation", {{"id", "g1"}}, "t", fetch, 120); }),
                item.failure);
    }
  }
}

TEST(DezeZerivTools, AnEndedSignInIsAnnouncedWhateverTheBody) {
  ToolServer server;
  const platform::HttpSend fetch = [](const platform::HttpRequest& request) { return platform::Http::send(request); };
  for (const std::string& body : {std::string(), toolText(R"({"ok":true})").dump()}) {
    SCOPED_TRACE(body);
    server.answer(401, body);
    std::vector<std::string> posted;
    auto token = platform::NotificationCenter::defaultCenter().observe(
        NativeDezeZeriv::signInNeeded, [&](const platform::Notification& note) { posted.push_back(note.object); });
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::call("confirm_generation", json::object(), "t", fetch, 180); }),
              NativeDezeZeriv::signInEnded);
    EXPECT_EQ(posted, std::vector<std::string>{NativeDezeZeriv::signInEnded});
  }
}

TEST(DezeZerivTools, ReadsRpcMessagesFromStreams) {
  EXPECT_EQ(NativeDezeZeriv::rpcMessage(R"({"a":1})"), json({{"a", 1}}));
  EXPECT_EQ(NativeDezeZeriv::rpcMessage("[1,2]"), std::nullopt);
  EXPECT_EQ(NativeDezeZeriv::rpcMessage("data: {\"error\":{}}\u2028data: {\"x\":1}"), json({{"error", json::object()}}));
  EXPECT_EQ(NativeDezeZeriv::rpcMessage("data: {\"result\":1}\n\xff\xfe\ndata: not json"), json({{"result", 1}}));
  EXPECT_EQ(NativeDezeZeriv::rpcMessage("DATA: {\"result\":1}"), std::nullopt);
}

}  // namespace
}  // namespace vb

#pragma once
// The provider adapter library with DezeZeriv on its loopback TLS server: the tool endpoint
// ("/mcp") and the web API of the browser session answer there, each tool call and each web
// request from a table the test may change, with the user's stored sign-in and a browser
// session token handed in through the transport.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivSignIn.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb::test {

inline std::string base64url(const std::string& text) {
  std::string encoded = platform::Crypto::base64Encode(text);
  for (char& c : encoded) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

// A session token as the site issues it, for `user`, expiring in the year 2100.
inline std::string browserSessionToken(const std::string& user = "user-7") {
  const nlohmann::json claims = {
      {"iss", NativeServiceAddresses::base(NativeService::dezeZerivSignIn)}, {"sub", user}, {"exp", 4102444800}};
  return "eyJhbGciOiJSUzI1NiJ9." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// The JSON-RPC answer of a tool call whose result is `structured`.
inline ProviderReply toolAnswer(const nlohmann::json& structured) {
  return ProviderReply::json(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", structured}}}});
}

class DezeZerivLibrary : public ProviderAdapterLibrary {
 public:
  // Answers a request before the table does; nothing leaves it to the table.
  using Hook = std::function<std::optional<ProviderReply>(const ProviderRequest&)>;

  static constexpr const char* web = "https://studio.dezezeriv.test";

  DezeZerivLibrary() {
    NativeDezeZeriv::api.set(root());
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string(web));
    configuration.dezeZerivEnabled = true;
    NativeDezeZerivTokens tokens;
    tokens.clientID = "client-1";
    tokens.access = "access-1";
    tokens.refresh = "refresh-1";
    tokens.expiresAt = clock.load() + 365 * 86400.0;
    tokens.scope = NativeDezeZeriv::scopes;
    signIn = tokens.json();

    table["start_reference_upload"] = toolAnswer({{"upload_id", "u1"}, {"upload_url", root() + "/store/u1"}});
    table["POST /store/u1"] = ProviderReply::json(200, {{"ok", true}});
    table["get_reference_upload"] = toolAnswer({{"image_url", "https://cdn.dezezeriv.test/keyframe.png"}});
    table["preview_generation"] = toolAnswer({{"quote_id", "q1"}, {"max_credits", 40}, {"wallet_remaining", 100}});
    table["confirm_generation"] = toolAnswer({{"id", "g1"}, {"status", "queued"}});
    table["get_media_generation"] = toolAnswer({{"status", "queued"}});
    table["POST /api/upload/ticket"] = ProviderReply::json(200, {{"ticket", "ticket-1"}});
    table["status"] = ProviderReply::json(200, {{"status", "queued"}});
    table["generations"] = ProviderReply::json(200, {{"generations", nlohmann::json::array()}});

    answerWith([this](const ProviderRequest& request) { return dispatch(request); });
  }

  ~DezeZerivLibrary() {
    NativeDezeZeriv::api.set(std::nullopt);
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
  }

  // The tool a request calls, or "" for a request that is no tool call.
  static std::string tool(const ProviderRequest& request) {
    if (request.method != "POST" || request.path != "/mcp") return "";
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("params")) return "";
    return body["params"].value("name", "");
  }
  static nlohmann::json arguments(const ProviderRequest& request) {
    return nlohmann::json::parse(request.body)["params"]["arguments"];
  }

  // Keys: a tool's name; "METHOD /path" of a web request; "status" for any request status;
  // "generations" for any page of the generation list.
  void reply(const std::string& key, ProviderReply answer) {
    std::lock_guard lock(tableMutex);
    table[key] = std::move(answer);
  }
  void hook(Hook next) {
    std::lock_guard lock(tableMutex);
    before = std::move(next);
  }

  std::vector<ProviderRequest> toolCalls(const std::string& name) {
    std::vector<ProviderRequest> found;
    for (auto& request : requests())
      if (tool(request) == name) found.push_back(request);
    return found;
  }

  NativeRenderTransport dezeZerivTransport(NativeRenderTransport::Finish finish = {}) {
    return NativeRenderTransport(
        {}, {},
        [this](const std::string& account) -> std::optional<std::string> {
          if (account == NativeDezeZeriv::account) return signIn;
          return std::nullopt;
        },
        [this](std::stop_token) -> std::string {
          ++tokensAsked;
          if (tokenFailure) throw NativeFailure(*tokenFailure);
          return browserSessionToken();
        },
        std::move(finish));
  }

  std::optional<std::string> signIn;
  std::optional<std::string> tokenFailure;
  std::atomic<int> tokensAsked{0};
  std::atomic<int> attachments{0};

 private:
  ProviderReply dispatch(const ProviderRequest& request) {
    Hook first;
    {
      std::lock_guard lock(tableMutex);
      first = before;
    }
    if (first)
      if (auto answer = first(request)) return *answer;

    std::string key = tool(request);
    if (key.empty()) {
      if (request.method == "GET" && request.path.starts_with("/request/")) key = "status";
      else if (request.method == "GET" && request.path == "/api/user/generations") key = "generations";
      else key = request.method + " " + request.path;
    }
    {
      std::lock_guard lock(tableMutex);
      if (auto found = table.find(key); found != table.end()) return found->second;
    }
    if (key == "POST /api/upload/attachment")
      return ProviderReply::json(200, {{"url", "https://cdn.dezezeriv.test/upload-" + std::to_string(++attachments)}});
    if (key == "POST /send-to-workflow") {
      const auto body = nlohmann::json::parse(request.body);
      return ProviderReply::json(200, {{"requestId", body["requestId"]}});
    }
    return ProviderReply::text(404, "{}");
  }

  std::mutex tableMutex;
  std::map<std::string, ProviderReply> table;
  Hook before;
};

}  // namespace vb::test

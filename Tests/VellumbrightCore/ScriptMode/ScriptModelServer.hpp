#pragma once
// A loopback server that plays the script model (OpenAI background responses that finish at
// once) and Gemini's speech endpoint, and the plain one-exchange send that reaches it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb::test {

class ScriptModelServer {
 public:
  // Answers one model request from its section input (the JSON text the request carries).
  using Answer = std::function<ScriptedReply(const nlohmann::json& input)>;

  ScriptModelServer() {
    server.handle([this](const ReceivedRequest& request) {
      nlohmann::json input;
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      const nlohmann::json* at = &body;
      for (const auto& step : {nlohmann::json("input"), nlohmann::json(0), nlohmann::json("content"), nlohmann::json(0),
                               nlohmann::json("text")}) {
        if (step.is_string() && at->is_object() && at->contains(step.get<std::string>())) at = &(*at)[step.get<std::string>()];
        else if (step.is_number() && at->is_array() && !at->empty()) at = &(*at)[0];
        else at = nullptr;
        if (!at) break;
      }
      if (at && at->is_string()) input = nlohmann::json::parse(at->get<std::string>(), nullptr, false);
      std::lock_guard hold(mutex_);
      inputs_.push_back(input);
      return answer_ ? answer_(input) : ScriptedReply{500, "{}", {}};
    });
  }

  void answer(Answer answer) {
    std::lock_guard hold(mutex_);
    answer_ = std::move(answer);
  }

  // The section inputs of every request, in the order they arrived.
  std::vector<nlohmann::json> inputs() const {
    std::lock_guard hold(mutex_);
    return inputs_;
  }

  // A finished background response whose output text is `text`.
  static ScriptedReply output(const std::string& text) {
    const nlohmann::json reply = {
        {"id", "resp_1"},
        {"status", "completed"},
        {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
    return {200, reply.dump(), {}};
  }
  static ScriptedReply output(const nlohmann::json& answer) { return output(answer.dump()); }
  static ScriptedReply status(int code) { return {code, R"({"error":{"message":"busy"}})", {}}; }

  // One exchange per call with the providers' addresses moved to the loopback server; a reply
  // outside 2xx fails as one submission.
  NativeScriptModels::Send send() {
    return [this](platform::HttpRequest request) {
      for (NativeService service : {NativeService::openAI, NativeService::gemini, NativeService::anthropic}) {
        const std::string base = NativeServiceAddresses::base(service);
        if (request.url.rfind(base, 0) == 0) {
          request.url = server.base() + request.url.substr(base.size() + (request.url.size() > base.size() && request.url[base.size()] == '/'));
          break;
        }
      }
      platform::HttpResponse reply = platform::Http::send(request);
      if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
      return reply.body;
    };
  }

  ProviderServer server;

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<nlohmann::json> inputs_;
};

}  // namespace vb::test

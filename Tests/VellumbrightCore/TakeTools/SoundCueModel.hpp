#pragma once
// A local Ollama server on loopback that writes sound cues for takes: by default every take gets
// one line over its whole duration; a test may answer a take by the words of its story text, and
// may act while a take's request is open (`whileAsked`).
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/LoopbackHttpServer.hpp"

namespace vb::test {

class SoundCueModel {
 public:
  SoundCueModel() {
    server.server().Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      const nlohmann::json take = nlohmann::json::parse(body["messages"][1]["content"].get<std::string>(), nullptr, false);
      if (whileAsked) whileAsked(take);
      std::string answer;
      {
        std::lock_guard guard(mutex);
        asked.push_back(take);
        const std::string text = take.value("text", "");
        auto special = answers.find(text);
        answer = special != answers.end() ? special->second : "0.0\u2013" + std::to_string(take.value("duration", 0.0)).substr(0, 4) + "s: gulls, slapping waves";
      }
      response.set_content(nlohmann::json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                           "application/json");
    });
    server.start();
  }

  std::string url() const { return server.base(); }

  std::mutex mutex;
  std::map<std::string, std::string> answers;  // by the take's story text
  std::function<void(const nlohmann::json& take)> whileAsked;
  std::vector<nlohmann::json> asked;           // the cue requests, as sent
  LoopbackHttpServer server;
};

}  // namespace vb::test

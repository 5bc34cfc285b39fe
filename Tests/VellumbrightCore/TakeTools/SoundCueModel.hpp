#pragma once
// A local Ollama server on loopback that writes sound cues for takes: by default every take gets
// one line over its whole duration; a test may give one answer for every take (`answer`), answer
// a take by the words of its story text, act while a take's request is open (`whileAsked`), and
// hold the answers for a take's story text until it releases them (`hold`, `release`).
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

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
        std::unique_lock guard(mutex);
        asked.push_back(take);
        const std::string text = take.value("text", "");
        changed.notify_all();
        changed.wait(guard, [&] { return !held.count(text); });
        auto special = answers.find(text);
        answer = special != answers.end() ? special->second
                 : this->answer        ? *this->answer
                                       : "0.0\u2013" + std::to_string(take.value("duration", 0.0)).substr(0, 4) +
                                      "s: gulls, slapping waves";
        ++answered;
      }
      response.set_content(nlohmann::json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                           "application/json");
    });
    server.start();
  }
  ~SoundCueModel() {
    {
      std::lock_guard guard(mutex);
      held.clear();
    }
    changed.notify_all();
    server.stop();
  }

  std::string url() const { return server.base(); }

  // Requests for takes with this story text wait, once they arrive, until it is released.
  void hold(const std::string& text) {
    std::lock_guard guard(mutex);
    held.insert(text);
  }
  void release(const std::string& text) {
    {
      std::lock_guard guard(mutex);
      held.erase(text);
    }
    changed.notify_all();
  }
  // Blocks until a request for a take with this story text has arrived.
  void awaitRequest(const std::string& text) {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] {
      for (const nlohmann::json& take : asked)
        if (take.value("text", "") == text) return true;
      return false;
    });
  }
  std::size_t requests() {
    std::lock_guard guard(mutex);
    return asked.size();
  }
  int answersGiven() {
    std::lock_guard guard(mutex);
    return answered;
  }

  // The loopback transport of a take tool run: plain HTTP, the run's stop aborts the exchange,
  // a reply outside 200-299 fails.
  static std::function<std::string(const platform::HttpRequest&, std::stop_token)> send() {
    return [](const platform::HttpRequest& request, std::stop_token stop) {
      platform::HttpResponse response = platform::Http::send(request, stop);
      if (response.status < 200 || response.status > 299) throw NativeFailure("HTTP " + std::to_string(response.status));
      return response.body;
    };
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> answer;           // for every take not answered by its text
  std::map<std::string, std::string> answers;  // by the take's story text
  std::set<std::string> held;
  std::function<void(const nlohmann::json& take)> whileAsked;
  std::vector<nlohmann::json> asked;  // the cue requests, as sent
  int answered = 0;
  LoopbackHttpServer server;
};

}  // namespace vb::test

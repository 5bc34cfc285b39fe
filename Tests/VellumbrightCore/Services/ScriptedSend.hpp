#pragma once
// An injected `send` that answers from a table, in order, and keeps what was sent.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::test {

struct ScriptedSend {
  using Answer = std::function<std::string(const platform::HttpRequest&)>;
  std::vector<platform::HttpRequest> sent;
  std::deque<Answer> answers;

  void reply(std::string body) {
    answers.push_back([body](const platform::HttpRequest&) { return body; });
  }
  void reply(const Document& body) { reply(body.dump()); }
  template <class E>
  void fail(E error) {
    answers.push_back([error](const platform::HttpRequest&) -> std::string { throw error; });
  }

  NativeScriptModels::Send send() {
    return [this](const platform::HttpRequest& request) {
      sent.push_back(request);
      if (answers.empty()) throw NativeFailure("no scripted answer for " + request.method + " " + request.url);
      auto answer = answers.front();
      answers.pop_front();
      return answer(request);
    };
  }
};

// Clocks driven by the waits: waiting moves both forward, nothing sleeps.
struct FakeTime {
  double uptime = 1000;
  double now = 2'000'000'000;
  std::vector<double> waits;

  NativeScriptModels::Wait wait() {
    return [this](double seconds) {
      waits.push_back(seconds);
      uptime += seconds;
      now += seconds;
    };
  }
  NativeScriptModels::Clocks clocks() {
    return {[this] { return uptime; }, [this] { return now; }};
  }
};

}  // namespace vb::test

/*
 * Plays the model services on a loopback port and supplies the plans, word lists and run setup
 * that script tests need. A submission takes the front job, or a default one, fixes its answer and
 * files it under a new id; later status checks on that id use up its failing and queued replies
 * before the final one arrives. Handlers and `requests` share the lists under one mutex. The
 * constructor points process-wide service addresses at this server and the destructor clears them,
 * so two fakes must not be alive at once.
 */
#pragma once
// A script model played over loopback: OpenAI background responses ("/v1/responses") and an
// Ollama server ("/api/chat"). By default it answers every planning request with a plan that
// covers exactly the words it was sent, in takes of up to `wordsPerTake` words; tests queue other
// answers where they need them. Every request is kept for inspection.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb::test {

// A plan over `count` words, takes of at most `perTake` words, all told by the narrator.
inline nlohmann::json coveringPlan(std::size_t count, std::size_t perTake = 5,
                                   const nlohmann::json& characters = nlohmann::json::array(
                                       {{{"name", "Narrator"}, {"description", "The voice."}, {"voice", "calm"}}})) {
  nlohmann::json shots = nlohmann::json::array();
  // For 12 words and 5 per take this gives 0–4, 5–9 and 10–11. Zero words give no takes. `perTake`
  // must be above 0, or `first` would never advance.
  for (std::size_t first = 0; first < count; first += perTake) {
    // `lastWord` is inclusive, hence the minus one; the minimum cuts the last take off at the
    // final word.
    const std::size_t last = std::min(first + perTake, count) - 1;
    shots.push_back({{"firstWord", first}, {"lastWord", last}, {"role", "Narrator"}, {"mode", "VOICE_OVER"},
                     {"title", "Take at " + std::to_string(first)}, {"visual", "A room."}, {"voiceDirection", "Calm."},
                     {"continuity", "Night."}, {"style", "Ink."}, {"referenceIds", nlohmann::json::array()},
                     {"silentCharacters", nlohmann::json::array()}, {"objectNames", nlohmann::json::array()}});
  }
  return {{"characters", characters}, {"objects", nlohmann::json::array()}, {"shots", shots}};
}

// `count` words, one every `step` seconds from `start`.
inline std::vector<NativeScriptPlan::Word> evenWords(std::size_t count, double step, double start = 0) {
  std::vector<NativeScriptPlan::Word> words;
  // Each word lasts half a step and is followed by an equal pause: with start 1 and step 0.4, w0
  // runs from 1.0 to 1.2 and w1 from 1.4 to 1.6.
  for (std::size_t i = 0; i < count; ++i)
    words.push_back({"w" + std::to_string(i), start + static_cast<double>(i) * step,
                     start + static_cast<double>(i) * step + step * 0.5});
  return words;
}

// Starts from an explicit array so that an empty list gives [] and not null.
inline nlohmann::json storedWords(const std::vector<NativeScriptPlan::Word>& words) {
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& word : words) stored.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  return stored;
}

class ScriptModelFake {
 public:
  // How one background job ends.
  struct Job {
    std::optional<std::string> output;  // the answer text; absent: a plan covering the words
    std::string status = "completed";
    nlohmann::json error;               // for "failed"
    int unreachableChecks = 0;          // status checks answered 503 first
    int queuedChecks = 0;               // status checks answered "queued" first
  };

  // One request as it arrived. `body` is null for a status check and a discarded JSON value if the
  // posted text did not parse.
  struct Arrival {
    std::string method;
    std::string path;
    nlohmann::json body;
  };

  ScriptModelFake() {
    auto& http = server.server();
    http.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(mutex);
      // Parsing without exceptions turns bad JSON into a discarded value. openAIDocument then
      // returns an empty object, and the default plan has no takes.
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      arrivals.push_back({"POST", request.path, body});
      // The job is copied before the pop, which destroys the queue's front element.
      Job job = jobs.empty() ? Job{} : jobs.front();
      if (!jobs.empty()) jobs.pop_front();
      // The answer has to be worked out now, since the status checks that follow carry no words to
      // plan over.
      if (!job.output) job.output = coveringPlan(wordsIn(openAIDocument(body)), wordsPerTake).dump();
      const std::string id = "resp_" + std::to_string(++submitted);
      running[id] = job;
      response.set_content(nlohmann::json({{"id", id}, {"status", "queued"}}).dump(), "application/json");
    });
    http.Get(R"(/v1/responses/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(mutex);
      arrivals.push_back({"GET", request.path, nullptr});
      const std::string id = request.matches[1];
      // An id that was never handed out gets a 404.
      auto found = running.find(id);
      if (found == running.end()) {
        response.status = 404;
        return;
      }
      // Taken by reference so that the countdowns below carry over to the next check. With one
      // unreachable and two queued checks, the replies are 503, queued, queued and then the job's
      // own status.
      Job& job = found->second;
      if (job.unreachableChecks > 0) {
        --job.unreachableChecks;
        response.status = 503;
        return;
      }
      nlohmann::json reply = {{"id", id}};
      if (job.queuedChecks > 0) {
        --job.queuedChecks;
        reply["status"] = "queued";
      } else {
        reply["status"] = job.status;
        if (!job.error.is_null()) reply["error"] = job.error;
        // Sent with a failed status as well. The submission handler has already filled in
        // `output`, so it can be dereferenced. The extra braces make one-element arrays of the
        // message and its content.
        reply["output"] = {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", *job.output}}}}}};
      }
      response.set_content(reply.dump(), "application/json");
    });
    http.Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(mutex);
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      arrivals.push_back({"POST", request.path, body});
      std::string answer;
      // Ollama answers within the same request, so there is no id and nothing to poll; queued
      // answers go out first, in order.
      if (!ollamaAnswers.empty()) {
        answer = ollamaAnswers.front();
        ollamaAnswers.pop_front();
      } else {
        answer = coveringPlan(wordsIn(ollamaDocument(body)), wordsPerTake).dump();
      }
      response.set_content(nlohmann::json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                           "application/json");
    });
    // Requests to this path are recorded and then refused with a 500, so a run that turns here
    // fails and the test can still see what it asked.
    http.Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(mutex);
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      arrivals.push_back({"POST", request.path, body});
      response.status = 500;
    });
    // Started after the routes are registered, so no request can arrive before its handler exists.
    // Ollama gets no override here; tests pass on `ollamaURL()` instead.
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
    NativeServiceAddresses::set(NativeService::gemini, server.base());
  }
  ~ScriptModelFake() {
    // Without this, later tests in the same process would still be sent to a server that is gone.
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
    NativeServiceAddresses::set(NativeService::gemini, std::nullopt);
  }

  // The request document of an OpenAI submission, and of an Ollama chat.
  static nlohmann::json openAIDocument(const nlohmann::json& body) {
    // The document is JSON held as text inside the JSON body, so it needs a second parse. A
    // failure gives an empty object, which wordsIn counts as 0 words.
    try {
      return nlohmann::json::parse(body["input"][0]["content"][0]["text"].get<std::string>());
    } catch (...) {
      return nlohmann::json::object();
    }
  }
  static nlohmann::json ollamaDocument(const nlohmann::json& body) {
    // The document is read from the second message, not the first.
    try {
      return nlohmann::json::parse(body["messages"][1]["content"].get<std::string>());
    } catch (...) {
      return nlohmann::json::object();
    }
  }
  static std::size_t wordsIn(const nlohmann::json& document) {
    return document.contains("transcriptWords") && document["transcriptWords"].is_array() ? document["transcriptWords"].size() : 0;
  }

  // Requests of `method` to paths beginning `prefix`.
  std::vector<Arrival> requests(const std::string& method, const std::string& prefix) {
    // Returns copies made under the lock, so a test can look through them while handlers go on
    // adding arrivals.
    std::lock_guard guard(mutex);
    std::vector<Arrival> found;
    for (const Arrival& arrival : arrivals)
      if (arrival.method == method && arrival.path.rfind(prefix, 0) == 0) found.push_back(arrival);
    return found;
  }
  // Status checks are GETs and do not count. The call locks `mutex`, which is not recursive, so
  // the caller must not hold it already.
  std::size_t submissions() { return requests("POST", "/v1/responses").size(); }

  std::string ollamaURL() const { return server.base(); }

  // Guards the queues, `arrivals`, `running` and `submitted`; hold it when changing them while
  // requests may arrive.
  std::mutex mutex;
  std::deque<Job> jobs;
  std::deque<std::string> ollamaAnswers;
  std::size_t wordsPerTake = 5;
  std::vector<Arrival> arrivals;
  std::map<std::string, Job> running;
  int submitted = 0;
  // Declared last so that it is destroyed first, before the mutex and lists its handlers use.
  LoopbackHttpServer server;
};

// The loopback sender of a run: plain HTTP, a reply outside 200-299 fails.
inline NativeScriptModels::Send loopbackSend() {
  return [](const platform::HttpRequest& request) {
    platform::HttpResponse response = platform::Http::send(request);
    // The status ends up in the message, so a check answered with 503 reaches the run as the
    // failure "HTTP 503".
    if (response.status < 200 || response.status > 299) throw NativeFailure("HTTP " + std::to_string(response.status));
    return response.body;
  };
}

// A run over the stored chapter `chapterID`, recording its progress in `progress`.
inline ScriptRun scriptRun(NativeEngine& engine, const std::string& chapterID, std::vector<NativeScriptProgress>& progress,
                           NativeScriptModels::Wait wait = [](double) {}, std::stop_token stop = {}) {
  LoadedChapter loaded = load(engine, chapterID);
  // Accounts other than these two have no key. `progress` is captured by reference and must
  // outlive the run. The default wait returns at once, so polling costs the tests no time.
  ScriptContext context{[](const std::string& account) -> std::optional<std::string> {
                          if (account == "openai" || account == "gemini") return "sk-test";
                          return std::nullopt;
                        },
                        loopbackSend(),
                        [&progress](const NativeScriptProgress& p) { progress.push_back(p); },
                        std::move(wait),
                        std::make_shared<NativeScriptProgressMemory>(),
                        stop};
  // The project goes in twice: once as the copy the run changes, and once with its revision as the
  // base its saves are compared with.
  return ScriptRun{engine, chapterID, loaded.project, {loaded.project, loaded.revision}, std::move(context)};
}

}  // namespace vb::test

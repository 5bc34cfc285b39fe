#pragma once
// A spoken chapter's speech and text models played over loopback, for whole script runs: the
// recording's word timings, a four-take plan with three characters and a boat, and the answers
// of the later passes. Every request is counted by the name of its answer format.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb::test {

// The recording's twenty words as the speech model times them.
inline nlohmann::json spokenWords() {
  const std::vector<std::tuple<const char*, double, double>> words = {
      {"The", 0.05, 0.25},  {"storm", 0.3, 0.6},    {"came", 0.65, 0.9},   {"at", 0.95, 1.05},    {"night.", 1.1, 1.45},
      {"John", 1.95, 2.2},  {"said,", 2.22, 2.45},  {"go", 2.8, 3.0},      {"home.", 3.05, 3.35}, {"Mary", 3.9, 4.2},
      {"looked", 4.25, 4.5}, {"at", 4.55, 4.65},    {"the", 4.7, 4.8},     {"sea,", 4.85, 5.15},  {"and", 5.4, 5.55},
      {"she", 5.6, 5.8},    {"waited", 5.85, 6.2},  {"for", 6.25, 6.4},    {"the", 6.45, 6.55},   {"boat.", 6.6, 7.3}};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [word, start, end] : words) list.push_back({{"word", word}, {"start", start}, {"end", end}});
  return list;
}

// Four narrated takes over words 0-19.
inline nlohmann::json fourTakePlan() {
  const std::vector<std::pair<int, int>> ranges = {{0, 4}, {5, 8}, {9, 13}, {14, 19}};
  nlohmann::json shots = nlohmann::json::array();
  for (const auto& [first, last] : ranges)
    shots.push_back({{"firstWord", first}, {"lastWord", last}, {"role", "Narrator"}, {"mode", "VOICE_OVER"},
                     {"title", "Words from " + std::to_string(first)}, {"visual", "A dark coast."},
                     {"voiceDirection", "Calm."}, {"continuity", "Night storm."}, {"style", "Ink."},
                     {"referenceIds", nlohmann::json::array()}, {"silentCharacters", nlohmann::json::array()},
                     {"objectNames", last == 19 ? nlohmann::json::array({"boat"}) : nlohmann::json::array()}});
  return {{"characters",
           {{{"name", "Narrator"}, {"description", "The voice of the book."}, {"voice", "calm"}},
            {{"name", "John"}, {"description", "A fisherman."}, {"voice", "low"}},
            {{"name", "Mary"}, {"description", "His sister."}, {"voice", "clear"}}}},
          {"objects", {{{"name", "boat"}, {"description", "A small red boat."}}}},
          {"shots", shots}};
}

// The speech and text models: every text request is answered at once by the name of its answer
// format; `killOn` names a format whose request SIGKILLs `child` instead; `queueRevision` makes
// the next revision request only accepted ("resp_dir_1"), to be read later. Sound cues come from
// a local model, one line for the first half second of each take. The server stops before the
// hook and the counters go.
class ChapterModel {
 public:
  ChapterModel() {
    auto& http = server.server();
    http.Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& response) {
      count("transcription");
      response.set_content(nlohmann::json({{"text", "The storm came at night."}, {"words", spokenWords()}}).dump(), "application/json");
    });
    http.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      const nlohmann::json body = nlohmann::json::parse(request.body);
      const std::string name = body["text"]["format"]["name"];
      count(name);
      if (name == killOn) {
        while (child.load() == 0) std::this_thread::yield();
        kill(child.load(), SIGKILL);
        response.status = 500;
        return;
      }
      const nlohmann::json input = nlohmann::json::parse(body["input"][0]["content"][0]["text"].get<std::string>(), nullptr, false);
      const nlohmann::json schema = body["text"]["format"]["schema"];
      if (name == "selected_take_revisions" && queueRevision.exchange(false)) {
        std::lock_guard guard(mutex);
        queued = input;
        response.set_content(nlohmann::json({{"id", "resp_dir_1"}, {"status", "queued"}}).dump(), "application/json");
        return;
      }
      response.set_content(completed("resp_" + name, answer(name, input, schema)).dump(), "application/json");
    });
    http.Post("/api/chat", [this](const httplib::Request&, httplib::Response& response) {
      count("sound cues");
      response.set_content(
          nlohmann::json({{"message", {{"role", "assistant"}, {"content", "0.0\u20130.50s: rain on the quay"}}}, {"done", true}}).dump(),
          "application/json");
    });
    http.Get(R"(/v1/responses/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      count("GET " + request.path);
      std::lock_guard guard(mutex);
      response.set_content(completed(request.matches[1], answer("selected_take_revisions", queued, nlohmann::json())).dump(),
                           "application/json");
    });
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
  }
  ~ChapterModel() {
    server.stop();
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  }

  static nlohmann::json completed(const std::string& id, const nlohmann::json& answer) {
    return {{"id", id},
            {"status", "completed"},
            {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer.dump()}}}}}}}};
  }

  static nlohmann::json answer(const std::string& name, const nlohmann::json& input, const nlohmann::json& schema) {
    if (name == "chapter_script") return fourTakePlan();
    if (name == "selected_take_revisions") {
      nlohmann::json takes = nlohmann::json::array();
      for (const nlohmann::json& take : input["selectedTakes"])
        takes.push_back({{"shotId", take["id"]}, {"reason", "Staged on the quay."}, {"title", take["title"]},
                         {"visual", "Lamps swing on the quay."}, {"style", take["style"]},
                         {"voiceDirection", take["voiceDirection"]}, {"continuity", "Rain all night."},
                         {"videoPrompt", nullptr}});
      return {{"takes", takes}};
    }
    const nlohmann::json ids = schema["properties"][name == "chapter_scenes" ? "scenes" : "shots"]["items"]["properties"]
                           [name == "chapter_scenes" ? "firstShotId" : "shotId"]["enum"];
    if (name == "chapter_scenes")
      return {{"scenes", {{{"firstShotId", ids[0]}, {"continuesOpenScene", false}, {"title", "Storm"}, {"setting", "Coast"}}}}};
    nlohmann::json shots = nlohmann::json::array();
    for (const nlohmann::json& id : ids) shots.push_back({{"shotId", id}, {"silentCharacters", nlohmann::json::array()}});
    return {{"shots", shots}};
  }

  void count(const std::string& name) {
    {
      std::lock_guard guard(mutex);
      ++requests[name];
    }
    if (arriving) arriving(name);
  }
  std::map<std::string, int> counts() {
    std::lock_guard guard(mutex);
    return requests;
  }
  void forget() {
    std::lock_guard guard(mutex);
    requests.clear();
  }

  std::mutex mutex;
  std::map<std::string, int> requests;
  std::string killOn;
  // Called with each request's name before it is answered, on the server's thread; set it
  // before the run starts. A test holds a request here to act while that step is under way.
  std::function<void(const std::string& name)> arriving;
  std::atomic<pid_t> child{0};
  std::atomic<bool> queueRevision{false};
  nlohmann::json queued;
  test::LoopbackHttpServer server;
};

}  // namespace vb::test

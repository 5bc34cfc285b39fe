#pragma once
// A real library with an injected clock and UUIDs, render jobs in it, and fake render bridges on
// 127.0.0.1 for the render queue's tests: pump a pass, wait for its workers, and read the jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb::test {

inline const char* const queueChapter = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";

// The n-th job id of a test: a lower-case UUID.
inline std::string jobID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

class RenderQueueLibrary {
 public:
  RenderQueueLibrary() {
    NativeEngineOptions options;
    options.now = [this] { return clock.load(); };
    options.uuid = [this] { return fmt::format("A0000000-0000-4000-8000-{:012d}", ++uuids); };
    engine = std::make_unique<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();
  }
  ~RenderQueueLibrary() { engine->close(); }

  // A bridge whose requests must carry `key` (stored for its server) when one is given.
  FakeBridge& bridge(const std::string& serverID, std::optional<std::string> key = std::nullopt, int maxJobs = 1,
                     const std::string& group = "") {
    auto& fake = bridges[serverID];
    fake = std::make_unique<FakeBridge>(key, [this] { return clock.load(); });
    if (key) keys["render-server-" + serverID] = *key;
    NativeRenderServer server;
    server.id = serverID;
    server.name = serverID;
    server.group = group;
    server.address = fake->address();
    server.maxJobs = maxJobs;
    configuration.servers.push_back(server);
    return *fake;
  }

  NativeRenderTransport transport() {
    return NativeRenderTransport({}, {}, [this](const std::string& account) -> std::optional<std::string> {
      auto found = keys.find(account);
      return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
  }

  // A waiting render job for server B: a 4.25 s "t2v" take 7, made at `clock` unless given.
  nlohmann::json waitingJob(int n, const std::string& target = "server:B") const {
    return {{"_id", jobID(n)},
            {"kind", "render"},
            {"chapter", queueChapter},
            {"take", "take-" + std::to_string(n)},
            {"title", "Take " + std::to_string(n)},
            {"status", "waiting"},
            {"target", target},
            {"createdAt", clock.load()},
            {"plan", {{"workflow", "t2v"}, {"prompt", "A lighthouse at dawn."}, {"duration", 4.25}, {"number", 7}}}};
  }
  // A job submitted to `server` as `promptID`.
  nlohmann::json inFlight(int n, const std::string& server = "B", const std::string& promptID = "p1") const {
    nlohmann::json job = waitingJob(n, "server:" + server);
    job["status"] = "queued";
    job["serverID"] = server;
    job["clientRef"] = jobID(n);
    job["promptId"] = promptID;
    job["submittedAt"] = clock.load() - 30;
    return job;
  }

  void insert(const nlohmann::json& job) {
    engine->command({{"insert", "native_render_jobs"}, {"documents", nlohmann::json::array({job})}});
  }
  void set(int n, const nlohmann::json& values) { updateRender(*engine, jobID(n), values); }
  nlohmann::json job(int n) {
    auto found = queueJobs(*engine, {{"_id", jobID(n)}});
    return found.empty() ? nlohmann::json() : found.front();
  }

  // One pass, then every worker it started has ended.
  bool pump() {
    const bool result = pumpRenderQueue(*engine, configuration, transport());
    waitForRenderWorkers(*engine);
    return result;
  }
  // Moves the clock on and pumps.
  bool pumpAt(double seconds) {
    clock = clock.load() + seconds;
    return pump();
  }

  // Plain SQL on the library file, as a failing disk or another program would act on it.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    const auto file = dir.path() / "Library" / "vellumbright_desktop.sqlite3";
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int status = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(status, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // What the completion step was handed.
  struct Completion {
    nlohmann::json job;
    std::string serverID;
    std::string promptID;
    nlohmann::json fields;
    platform::HttpRequest video;
  };
  // Puts a stand-in for render completion in place that records its calls and answers `result`.
  std::vector<Completion>& recordCompletions(bool result = true) {
    auto guard = engine->serialise();
    engine->state<RenderCompletionHandOver>().complete =
        [this, result](NativeEngine&, const nlohmann::json& job, const NativeRenderServer& server,
                       const std::string& promptID, const nlohmann::json& fields, const NativeRenderTransport&,
                       const platform::HttpRequest& video, std::stop_token) {
          std::lock_guard lock(completionsMutex);
          completions.push_back({job, server.id, promptID, fields, video});
          return result;
        };
    return completions;
  }

  // The fakes' own rules: each client reference POSTed once, no more unfinished jobs than the
  // server takes, and the key on every request exactly when one is stored.
  void expectBridgesHeld() {
    for (const auto& [serverID, fake] : bridges) {
      SCOPED_TRACE("bridge " + serverID);
      int maxJobs = 0;
      for (const auto& server : configuration.servers)
        if (server.id == serverID) maxJobs = server.maxJobs;
      EXPECT_LE(fake->maxUnfinished(), maxJobs);
      const auto key = keys.find("render-server-" + serverID);
      for (const auto& request : fake->log()) {
        EXPECT_EQ(request.apiKey, key == keys.end() ? std::nullopt : std::optional<std::string>(key->second))
            << request.method << " " << request.target;
        if (request.method != "POST" || request.path != "/jobs") continue;
        for (const auto& part : request.parts) {
          if (part.name == "client_ref") {
            EXPECT_EQ(fake->posts(part.content), 1) << part.content;
          }
        }
      }
    }
  }

  TempDir dir;
  std::atomic<double> clock{1'800'000'000.0};
  std::atomic<int> uuids{0};
  std::unique_ptr<NativeEngine> engine;
  std::map<std::string, std::unique_ptr<FakeBridge>> bridges;
  std::map<std::string, std::string> keys;
  NativeRenderConfiguration configuration;
  std::mutex completionsMutex;
  std::vector<Completion> completions;
};

// Requests of `method` to `path` the fake has seen.
inline std::vector<FakeBridgeRequest> seen(const FakeBridge& fake, const std::string& method, const std::string& path) {
  std::vector<FakeBridgeRequest> found;
  for (auto& request : fake.log())
    if (request.method == method && request.path == path) found.push_back(request);
  return found;
}

// Requests in arrival order as "METHOD target".
inline std::vector<std::string> trail(const FakeBridge& fake) {
  std::vector<std::string> lines;
  for (const auto& request : fake.log()) lines.push_back(request.method + " " + request.target);
  return lines;
}

}  // namespace vb::test

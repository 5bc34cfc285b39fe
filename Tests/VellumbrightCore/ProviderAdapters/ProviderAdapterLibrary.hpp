/*
 * A test gives the fixture a reply function and sends provider calls through transport(). The
 * server thread logs each GET, POST or PUT, asks the reply function for an answer, and requests()
 * hands the test a copy of the log. The provider base addresses and the extra certificate
 * authority are static settings, so two fixtures alive at once would overwrite each other's. The
 * job helpers put render jobs straight into the library, and recordCompletions() replaces the
 * completion step to note what it receives.
 */
#pragma once
// A real library with an injected clock, and one loopback TLS server that plays Higgsfield, fal
// and HeyGen at once (each service's base address points at it, and the client trusts a
// certificate authority made for the test): what the provider adapter suites start from.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb::test {

// One request the provider server saw.
struct ProviderRequest {
  struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
  };

  std::string method;
  std::string path;  // decoded
  std::string body;
  // httplib::Headers ignores the case of names and can hold one name several times.
  httplib::Headers headers;
  std::string target;  // as sent, percent escapes kept
  std::vector<Part> parts;  // of a multipart form body

  // A missing header and an empty one both give an empty string; hasHeader() tells them apart.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// What the server answers; `drop` sends a 200 status line and closes the connection before
// the announced body: an answer lost after the request arrived.
struct ProviderReply {
  int status = 200;
  std::string body;
  bool drop = false;

  static ProviderReply json(int status, const nlohmann::json& body) { return {status, body.dump()}; }
  static ProviderReply text(int status, std::string body) { return {status, std::move(body)}; }
  static ProviderReply lost() { return {200, "", true}; }
};

class ProviderAdapterLibrary {
 public:
  using Answer = std::function<ProviderReply(const ProviderRequest&)>;

  // The order matters: the engine and certificates come first, then the server is bound, because
  // root() needs the port before the three base addresses can be set.
  ProviderAdapterLibrary() {
    NativeEngineOptions options;
    // The engine reads the member at every call, so a test moves time by storing a new value in
    // `clock`.
    options.now = [this] { return clock.load(); };
    engine = std::make_unique<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();

    certificates = makeTestCertificates(tls.path());
    server = std::make_unique<httplib::SSLServer>(certificates.certificate.c_str(), certificates.key.c_str());
    if (!server->is_valid()) throw std::runtime_error("the test TLS server did not start");
    // One request per connection, so a client cannot send its next request on an old one.
    server->set_keep_alive_max_count(1);
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      ProviderRequest seen{request.method, request.path, request.body, {}, request.target, {}};
      // httplib keeps the form parts in a multimap keyed by name, so `parts` is in name order, not
      // in the order sent.
      for (const auto& [name, file] : request.files)
        seen.parts.push_back({name, file.filename, file.content_type, file.content});
      for (const auto& [name, value] : request.headers) {
        // cpp-httplib adds the peer's and its own address as headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        seen.headers.emplace(name, value);
      }
      Answer answer;
      {
        // Logged before it is answered, so a request whose answer is lost still counts. The reply
        // function is copied under the lock, which lets answerWith() replace it while this request
        // is being answered.
        std::lock_guard lock(mutex);
        log.push_back(seen);
        answer = this->answer;
      }
      // Answered outside the lock: an answer may change the library like a user would meanwhile.
      const ProviderReply reply = answer ? answer(seen) : ProviderReply::text(404, "{}");
      response.status = reply.status;
      if (reply.drop) {
        // The header announces 64 bytes, then the provider returns false at once, so httplib
        // closes the connection with the body still owed.
        response.set_content_provider(64, "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      } else {
        response.set_content(reply.body, "application/json");
      }
    };
    // A DELETE or PATCH request matches none of these routes and does not appear in the log.
    server->Get(".*", handle);
    server->Post(".*", handle);
    server->Put(".*", handle);
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("could not bind a loopback port");
    // listen_after_bind() blocks until stop(), hence a thread of its own. The wait below matters
    // for the end as well: stop() has no effect on a server that is not running yet, and the join
    // in the destructor would hang.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::yield();

    platform::Http::setExtraTrustedCAFile(certificates.authority);
    NativeHiggsfield::base.set(root());
    NativeFal::base.set(root());
    NativeHeyGen::base.set(root());
    configuration.higgsfieldEnabled = true;
    configuration.falRenderEnabled = true;
    configuration.heygenEnabled = true;
  }

  // The static settings are cleared first, so nothing later calls a port that is gone. The join
  // comes before the engine closes and the members go, because a handler still running uses the
  // log, the lock and perhaps the library.
  ~ProviderAdapterLibrary() {
    NativeHiggsfield::base.set(std::nullopt);
    NativeFal::base.set(std::nullopt);
    NativeHeyGen::base.set(std::nullopt);
    platform::Http::setExtraTrustedCAFile(std::nullopt);
    server->stop();
    if (thread.joinable()) thread.join();
    engine->close();
  }

  std::string root() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Counts for requests logged from now on; one that has already copied the earlier function is
  // still answered by that one.
  void answerWith(Answer next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
  std::vector<ProviderRequest> requests() {
    std::lock_guard lock(mutex);
    return log;
  }
  // Compares the decoded path exactly. The query is not part of it; look at `target` for that.
  std::vector<ProviderRequest> requests(const std::string& method, const std::string& path) {
    std::vector<ProviderRequest> found;
    for (auto& request : requests())
      if (request.method == method && request.path == path) found.push_back(request);
    return found;
  }

  // Keys as the user stored them.
  NativeRenderTransport transport(NativeRenderTransport::Finish finish = {}) {
    // The key lookup captures the fixture, so the transport must not outlive it. An account other
    // than these three has no key, and a set `credentialFailure` makes every lookup throw.
    return NativeRenderTransport({}, {},
                                 [this](const std::string& account) -> std::optional<std::string> {
                                   if (credentialFailure) throw NativeFailure(*credentialFailure);
                                   if (account == "higgsfield") return "key-id:key-secret";
                                   if (account == "fal") return "fal-key";
                                   if (account == "heygen") return "heygen-key";
                                   return std::nullopt;
                                 },
                                 {}, std::move(finish));
  }

  NativeRenderServer serverEntry(const std::string& provider) {
    for (auto& entry : configuration.renderServers())
      if (entry.provider == provider) return entry;
    throw std::runtime_error("no server entry for " + provider);
  }

  // A render job as the first submission leaves it for `provider`, without its saved request.
  nlohmann::json job(const std::string& id, const std::string& provider, const nlohmann::json& extra = nlohmann::json::object()) {
    // `id` serves as the document's id and as its client reference, and the job is dated 60 before
    // the clock.
    nlohmann::json made = {{"_id", id},
                           {"kind", "render"},
                           {"chapter", chapterA},
                           {"take", "take-0"},
                           {"status", "submitting"},
                           {"serverID", provider},
                           {"clientRef", id},
                           {"createdAt", clock.load() - 60},
                           {"plan", {{"duration", 5.0}, {"resolution", "720p"}, {"sourceClip", "take.wav"}}}};
    // Replaces whole top-level fields: an `extra` of {"plan": {"duration": 8}} leaves a plan
    // without resolution or sourceClip.
    made.update(extra);
    return made;
  }
  void insert(const nlohmann::json& job) {
    engine->command({{"insert", "native_render_jobs"}, {"documents", nlohmann::json::array({job})}});
  }
  nlohmann::json stored(const std::string& id) {
    // Gives a null value when there is no such job.
    auto found = queueJobs(*engine, {{"_id", id}});
    return found.empty() ? nlohmann::json() : found.front();
  }
  std::vector<nlohmann::json> allJobs() { return engine->find("native_render_jobs", nlohmann::json::object()); }

  // What the completion step was handed.
  struct Completion {
    nlohmann::json job;
    std::string serverID;
    std::string promptID;
    nlohmann::json fields;
    platform::HttpRequest video;
  };
  // A stand-in for render completion that records its calls and answers true.
  std::vector<Completion>& recordCompletions() {
    // Returns the member itself, so the caller's reference fills up as renders complete. The
    // vector has no lock of its own: read it once the completing work has ended.
    auto guard = engine->serialise();
    engine->state<RenderCompletionHandOver>().complete =
        [this](NativeEngine&, const nlohmann::json& job, const NativeRenderServer& server, const std::string& promptID,
               const nlohmann::json& fields, const NativeRenderTransport&, const platform::HttpRequest& video,
               std::stop_token) {
          completions.push_back({job, server.id, promptID, fields, video});
          return true;
        };
    return completions;
  }

  // Members are destroyed in reverse order, so both folders outlast the engine and server that use
  // their files.
  TempDir dir;
  TempDir tls;
  std::atomic<double> clock{1'800'000'000.0};
  std::unique_ptr<NativeEngine> engine;
  TestCertificates certificates;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Guards `answer` and `log`, which the test and the server's threads share.
  std::mutex mutex;
  Answer answer;
  std::vector<ProviderRequest> log;
  std::optional<std::string> credentialFailure;
  NativeRenderConfiguration configuration;
  std::vector<Completion> completions;
};

}  // namespace vb::test

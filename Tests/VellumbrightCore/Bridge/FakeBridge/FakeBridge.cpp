/*
 * Runs an HTTP server on the loopback address that plays the bridge for tests: it takes jobs,
 * reports their status and hands out their videos. The handlers turn a request into a
 * FakeBridgeRequest and pass it to State::handle, which logs it, checks the key and looks for a
 * reply first in the scripts, then in the rules, and last in the default behaviour of answer.
 * Server threads and the test share State under one mutex, so jobs can be changed while requests
 * run. A held reply waits for release or for the bridge's destruction.
 */
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <nlohmann/json.hpp>

#include "TestSupport/LoopbackHttpServer.hpp"

namespace vb::test {

namespace {

struct Job {
  std::string clientRef;
  std::string status = "queued";
  std::string error;
  std::string video = "MP4DATA";
};

// Other statuses, queued included, count as unfinished.
bool finished(const std::string& status) {
  return status == "completed" || status == "failed" || status == "error" || status == "cancelled";
}

void setJSON(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

struct FakeBridge::State {
  // Declared first, so destroyed last, after the mutex its handlers use; the FakeBridge destructor
  // therefore stops it before State goes away.
  LoopbackHttpServer server;
  std::optional<std::string> key;
  Clock clock;

  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  // Goes up with each release; a held reply waits for it to differ from the value it saw.
  int releases = 0;
  int held = 0;
  // Keyed by method and path without the query; the replies for one key are used once each, in the
  // order added.
  std::map<std::pair<std::string, std::string>, std::deque<FakeBridgeReply>> scripts;
  std::vector<Rule> rules;
  std::map<std::string, Job> jobs;
  int nextJob = 0;
  std::vector<FakeBridgeRequest> log;
  std::map<std::string, int> posts;
  int unfinished = 0;
  int maxUnfinished = 0;

  static FakeBridgeRequest describe(const httplib::Request& request) {
    FakeBridgeRequest seen;
    seen.method = request.method;
    seen.path = request.path;
    seen.target = request.target;
    if (auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
    // A parameter given twice keeps its last value.
    for (const auto& [name, value] : request.params) seen.params[name] = value;
    if (request.has_header("X-API-Key")) seen.apiKey = request.get_header_value("X-API-Key");
    if (request.has_header("Content-Type")) seen.contentType = request.get_header_value("Content-Type");
    return seen;
  }

  // Called with the lock held.
  std::string store(const std::string& clientRef, const std::optional<std::string>& named = std::nullopt) {
    // A named id does not use up a number, so the next unnamed job still follows the last counted
    // one.
    const std::string id = named ? *named : "job-" + std::to_string(++nextJob);
    jobs[id].clientRef = clientRef;
    ++unfinished;
    maxUnfinished = std::max(maxUnfinished, unfinished);
    return id;
  }

  static std::string clientRefOf(const FakeBridgeRequest& request) {
    // A form part wins over the query; with neither, the job gets an empty reference.
    for (const auto& part : request.parts)
      if (part.name == "client_ref") return part.content;
    auto param = request.params.find("client_ref");
    return param != request.params.end() ? param->second : std::string();
  }

  // The default behaviour, with the lock held.
  void answer(const FakeBridgeRequest& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (request.method == "POST" && path == "/jobs") {
      const std::string id = store(clientRefOf(request));
      setJSON(response, 200, {{"prompt_id", id}, {"seed", 1234}});
      return;
    }
    if (request.method == "GET" && path == "/v1/jobs") {
      const auto wanted = request.params.find("client_ref");
      // Stays empty when no client_ref is asked for, rather than listing all jobs.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, job] : jobs)
        if (wanted != request.params.end() && job.clientRef == wanted->second)
          list.push_back({{"client_ref", job.clientRef}, {"prompt_id", id}});
      setJSON(response, 200, list);
      return;
    }
    if (path.rfind("/jobs/", 0) == 0) {
      std::string id = path.substr(6);
      // For job-1/video the last six characters go and job-1 is left; a bare /video has no id in
      // front and is looked up as it stands.
      const bool video = request.method == "GET" && id.size() > 6 && id.compare(id.size() - 6, 6, "/video") == 0;
      if (video) id.resize(id.size() - 6);
      auto job = jobs.find(id);
      if (job == jobs.end()) return setJSON(response, 404, {{"detail", "Job not found"}});
      if (video) {
        if (job->second.status != "completed") return setJSON(response, 404, {{"detail", "Video not ready"}});
        response.status = 200;
        response.set_content(job->second.video, "video/mp4");
        return;
      }
      if (request.method == "GET") {
        nlohmann::json body = {{"status", job->second.status}};
        if (!job->second.error.empty()) body["error"] = job->second.error;
        return setJSON(response, 200, body);
      }
      if (request.method == "DELETE") {
        // A job already finished has left the count, so cancelling it, or cancelling twice, must
        // not lower it again.
        if (!finished(job->second.status)) --unfinished;
        job->second.status = "cancelled";
        return setJSON(response, 200, {{"status", "cancelled"}});
      }
    }
    setJSON(response, 404, {{"detail", "Not Found"}});
  }

  void handle(FakeBridgeRequest request, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Logged and counted before the key check, so refused requests appear in log and posts too,
    // but use up no script.
    log.push_back(request);
    if (request.method == "POST" && request.path == "/jobs") ++posts[clientRefOf(request)];
    if (key && request.apiKey != key) return setJSON(response, 401, {{"detail", "Invalid API key"}});

    std::optional<FakeBridgeReply> reply;
    auto scripted = scripts.find({request.method, request.path});
    if (scripted != scripts.end() && !scripted->second.empty()) {
      reply = std::move(scripted->second.front());
      scripted->second.pop_front();
    }
    if (!reply) {
      const double now = clock ? clock() : 0;
      for (const auto& candidate : rules) {
        // The rule runs without the lock so that it can call back into the bridge, for example
        // setJob, which takes the same non-recursive mutex.
        lock.unlock();
        auto chosen = candidate(request, now);
        lock.lock();
        if (chosen) {
          reply = std::move(chosen);
          break;
        }
      }
    }
    if (!reply) return answer(request, response);

    std::string body = reply->body.value_or("");
    // The job is stored before the reply is held, redirected or cut, so a client can lose the
    // answer to a job that exists here.
    if (reply->storeJob && request.method == "POST" && request.path == "/jobs") {
      const std::string id = store(clientRefOf(request), reply->jobID);
      if (!reply->body) body = nlohmann::json({{"prompt_id", id}, {"seed", 1234}}).dump();
    }
    if (reply->hold) {
      ++held;
      // Read under the lock: with releases at 0, two held replies both go when it becomes 1, while
      // a third held afterwards remembers 1 and waits for 2.
      const int seen = releases;
      // Waiting gives up the mutex, so other requests, and release itself, can go on.
      released.wait(lock, [&] { return stopping || releases != seen; });
      --held;
    }
    if (reply->redirectTo) {
      // A status outside 300 to 399 becomes 302, since a reply of 200 would not redirect.
      response.set_redirect(*reply->redirectTo, reply->status >= 300 && reply->status < 400 ? reply->status : 302);
      return;
    }
    response.status = reply->status;
    if (reply->cut) {
      // More is promised than is sent: the client sees the reply end early.
      response.set_content_provider(body.size() + 64, reply->contentType,
                                    [body](size_t offset, size_t, httplib::DataSink& sink) {
                                      // A 10-byte body promises 74 bytes and sends 6. The body is
                                      // captured by copy because the provider runs after handle
                                      // has returned.
                                      if (offset == 0 && !body.empty()) sink.write(body.data(), body.size() / 2 + 1);
                                      return false;
                                    });
      return;
    }
    if (!body.empty()) response.set_content(body, reply->contentType);
  }
};

FakeBridge::FakeBridge(std::optional<std::string> key, Clock clock) : state_(std::make_shared<State>()) {
  state_->key = std::move(key);
  state_->clock = std::move(clock);
  // A plain pointer: the server lives inside State, so handlers holding a shared_ptr would keep
  // State alive through itself.
  State* state = state_.get();
  auto& server = state->server.server();
  // Enough threads for every worker the render queue runs at once to be held open together.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->handle(State::describe(request), response);
  });
  server.Delete(".*", [state](const httplib::Request& request, httplib::Response& response) {
    FakeBridgeRequest seen = State::describe(request);
    seen.body = request.body;
    state->handle(std::move(seen), response);
  });
  server.Post(".*", [state](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    FakeBridgeRequest seen = State::describe(request);
    if (request.is_multipart_form_data()) {
      // The two-callback reader keeps the parts in the order they arrived.
      reader(
          [&](const httplib::MultipartFormData& part) {
            seen.parts.push_back({part.name, "", part.filename, part.content_type});
            return true;
          },
          [&](const char* data, size_t length) {
            // Content can come in several pieces; each belongs to the part announced last.
            if (!seen.parts.empty()) seen.parts.back().content.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, size_t length) {
        seen.body.append(data, length);
        return true;
      });
    }
    state->handle(std::move(seen), response);
  });
  state->server.start();
}

FakeBridge::~FakeBridge() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock so a waiting reply cannot miss it. The wake-up comes before the stop,
    // since a thread still held could not finish its request.
    state_->stopping = true;
  }
  state_->released.notify_all();
  state_->server.stop();
}

std::string FakeBridge::address() const { return "127.0.0.1:" + std::to_string(state_->server.port()); }
std::string FakeBridge::base() const { return state_->server.base(); }

void FakeBridge::script(const std::string& method, const std::string& path, FakeBridgeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{method, path}].push_back(std::move(reply));
}

void FakeBridge::rule(Rule rule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(std::move(rule));
}

void FakeBridge::release() {
  {
    std::lock_guard lock(state_->mutex);
    // Lets go the replies held now; with none held it has no effect on later ones.
    ++state_->releases;
  }
  state_->released.notify_all();
}

int FakeBridge::holding() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

void FakeBridge::setJob(const std::string& id, const std::string& status, const std::string& error) {
  std::lock_guard lock(state_->mutex);
  auto job = state_->jobs.find(id);
  if (job == state_->jobs.end()) return;
  // Only a change between finished and unfinished moves the counts: queued to completed takes one
  // off, completed to running puts one back and may raise the peak.
  const bool was = finished(job->second.status), is = finished(status);
  if (!was && is) --state_->unfinished;
  if (was && !is) state_->maxUnfinished = std::max(state_->maxUnfinished, ++state_->unfinished);
  job->second.status = status;
  job->second.error = error;
}

void FakeBridge::setVideo(const std::string& id, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  auto job = state_->jobs.find(id);
  if (job != state_->jobs.end()) job->second.video = std::move(bytes);
}

std::optional<std::string> FakeBridge::jobStatus(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto job = state_->jobs.find(id);
  if (job == state_->jobs.end()) return std::nullopt;
  return job->second.status;
}

std::vector<FakeBridgeRequest> FakeBridge::log() const {
  std::lock_guard lock(state_->mutex);
  // A copy, taken under the lock, as requests may still be arriving.
  return state_->log;
}

int FakeBridge::requests() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->log.size());
}

int FakeBridge::posts(const std::string& clientRef) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->posts.find(clientRef);
  return found == state_->posts.end() ? 0 : found->second;
}

int FakeBridge::unfinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->unfinished;
}

int FakeBridge::maxUnfinished() const {
  std::lock_guard lock(state_->mutex);
  // The peak never goes down, so a test can read it after the jobs are done.
  return state_->maxUnfinished;
}

}  // namespace vb::test

#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

constexpr const char* jobsCollection = "native_render_jobs";

bool statusIn(const Document& job, std::initializer_list<const char*> words) {
  const std::string* status = fields::textRef(job, "status");
  if (!status) return false;
  return std::any_of(words.begin(), words.end(), [&](const char* word) { return *status == word; });
}

bool unfinished(const Document& job) { return !statusIn(job, {"completed", "failed", "cancelled"}); }

// Every other status, and none, keeps a slot of the job's server.
bool holdsSlot(const Document& job) {
  return !statusIn(job, {"completed", "failed", "cancelled", "waiting-local", "result-saved"});
}

// The configuration's own bridge servers that the target names: hosted services take no
// bridge video job, and no bridge key goes to them.
std::vector<NativeRenderServer> bridgeCandidates(const NativeRenderConfiguration& configuration,
                                                 const std::string& target) {
  std::vector<NativeRenderServer> candidates = configuration.candidates(target);
  std::erase_if(candidates, [](const NativeRenderServer& server) { return server.provider.has_value(); });
  return candidates;
}

// The bridge base a job records for this server; the address as written when it has none, so
// the job and hold lookups agree with the submission whether or not the list was normalised.
std::string baseOf(const std::string& address) {
  try {
    return NativeBridge::endpoint(address);
  } catch (const NativeFailure&) {
    return address;
  }
}

// The video jobs that keep a server slot, as the last read found them, with their count per
// server worked out once per read.
class BusyJobs {
 public:
  explicit BusyJobs(NativeEngine& engine) {
    jobs_ = engine.find(jobsCollection, {{"kind", "video"}},
                        Document{{"_id", 1}, {"status", 1}, {"serverID", 1}, {"endpoint", 1}});
    std::erase_if(jobs_, [](const Document& job) { return !holdsSlot(job); });
  }

  // A job counts for the server by its id or its bridge base, once when it matches both.
  std::size_t count(const NativeRenderServer& server, const std::string& base) {
    const std::string key = server.id + '\n' + base;
    auto known = counts_.find(key);
    if (known != counts_.end()) return known->second;
    const auto counted = std::count_if(jobs_.begin(), jobs_.end(), [&](const Document& job) {
      return fields::textIs(job, "serverID", server.id) || fields::textIs(job, "endpoint", base);
    });
    return counts_[key] = static_cast<std::size_t>(counted);
  }

 private:
  std::vector<Document> jobs_;
  std::map<std::string, std::size_t> counts_;
};

}  // namespace

void enqueueVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::string& target, const NativeRenderConfiguration& configuration,
                  const NativeRenderTransport::Credentials& credentials) {
  auto lock = engine.serialise();
  const NativeRenderConfiguration validated = configuration.validated();
  const std::vector<NativeRenderServer> candidates = bridgeCandidates(validated, target);
  if (candidates.empty()) throw NativeFailure("Choose an enabled render server or group in Settings → Render Servers.");
  const NativeRenderServer& first = candidates.front();
  submitVideo(engine, chapterID, takeID, first.address, first.credentialAccount(), target, std::nullopt, std::nullopt,
              credentials, {});
}

void dispatchVideoQueue(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                        const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& send,
                        std::stop_token stop) {
  BridgeVideoJobs& state = engine.state<BridgeVideoJobs>();
  bool idle = false;
  if (!state.dispatchingVideos.compare_exchange_strong(idle, true)) return;
  struct EndOfPass {
    std::atomic<bool>& flag;
    ~EndOfPass() { flag = false; }
  } endOfPass{state.dispatchingVideos};

  // The pass keeps the engine while it looks jobs over, and lets it go only for a submission,
  // the one step that waits on a bridge; only then can other calls change what is busy.
  auto lock = engine.serialise();
  engine.heartbeat();
  std::vector<Document> waiting = engine.find(jobsCollection, {{"kind", "video"}, {"status", "waiting-local"}});
  std::stable_sort(waiting.begin(), waiting.end(), [](const Document& a, const Document& b) {
    return fields::number(a, "createdAt").value_or(0) < fields::number(b, "createdAt").value_or(0);
  });
  BusyJobs busy(engine);

  for (const Document& job : waiting) {
    if (stop.stop_requested() || !engine.owned()) break;
    const auto id = fields::text(job, "_id");
    const auto chapter = fields::text(job, "chapter");
    const auto take = fields::text(job, "take");
    const auto target = fields::text(job, "target");
    if (!id || !chapter || !take || !target) continue;

    const double now = engine.now();
    std::optional<NativeRenderServer> chosen;
    std::string chosenBase;
    for (const NativeRenderServer& server : bridgeCandidates(configuration, *target)) {
      const std::string base = baseOf(server.address);
      const auto held = state.unavailableServers.find(base);
      if (held != state.unavailableServers.end() && held->second > now) continue;
      if (busy.count(server, base) >= static_cast<std::size_t>(std::max(server.maxJobs, 0))) continue;
      chosen = server;
      chosenBase = base;
      break;
    }
    if (!chosen) continue;

    const bool release = lock.owns_lock();
    if (release) lock.unlock();
    bool failed = false;
    try {
      submitVideo(engine, *chapter, *take, chosen->address, chosen->credentialAccount(), std::nullopt, *id, chosen->id,
                  credentials, send);
    } catch (...) {
      failed = true;
    }
    if (release) lock.lock();

    if (failed) {
      // A job the submission left waiting, on a server it did not hold back, could not be
      // prepared: it would fail the same way in every pass.
      const auto again = engine.find(jobsCollection, {{"_id", *id}});
      if (!again.empty() && fields::textIs(again.front(), "status", "waiting-local") &&
          !state.unavailableServers.contains(chosenBase)) {
        updateVideoJob(engine, *id,
                       {{"status", "failed"},
                        {"message", "Queued take could not be prepared. Check its lock, keyframe, prompt and duration."}});
      }
    }
    busy = BusyJobs(engine);
  }
}

void validateRenderServerChanges(NativeEngine& engine, const NativeRenderConfiguration& from,
                                 const NativeRenderConfiguration& to) {
  std::vector<Document> jobs = engine.find(jobsCollection, {{"kind", "video"}},
                                           Document{{"_id", 1}, {"status", 1}, {"serverID", 1}, {"endpoint", 1}, {"target", 1}});
  std::erase_if(jobs, [](const Document& job) { return !unfinished(job); });
  for (const NativeRenderServer& server : from.servers) {
    const bool kept = std::any_of(to.servers.begin(), to.servers.end(),
                                  [&](const NativeRenderServer& edited) { return edited.id == server.id; });
    if (kept) continue;
    const std::string base = NativeBridge::endpoint(server.address);
    const std::string target = "server:" + server.id;
    const bool used = std::any_of(jobs.begin(), jobs.end(), [&](const Document& job) {
      return fields::textIs(job, "endpoint", base) || fields::textIs(job, "serverID", server.id) ||
             fields::textIs(job, "target", target);
    });
    if (used)
      throw NativeFailure("Cannot remove " + server.name + " while it has unfinished jobs. Disable it to stop new assignments.");
  }
}

}  // namespace vb

#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeSubmission.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// What every worker of one pass works with; shared, never changed.
struct PassContext {
  NativeRenderConfiguration configuration;
  NativeRenderTransport transport;
};

bool sent(const json& job) { return job.contains("promptId") || job.contains("clientRef"); }

// The active render jobs, read once for the whole pass. Completed jobs are passed over inside
// the store, so the thousands a library gathers are never parsed here.
std::vector<json> activeJobs(NativeEngine& engine) {
  std::vector<json> jobs;
  engine.each("native_render_jobs", {{"kind", "render"}, {"status", {{"$ne", "completed"}}}}, [&](json& job) {
    if (isActive(job)) jobs.push_back(std::move(job));
  });
  return jobs;
}

std::set<std::string> lockedTakes(NativeEngine& engine, const std::string& chapter) {
  std::set<std::string> locked;
  try {
    const LoadedChapter loaded = load(engine, chapter);
    for (const json& take : fields::listOf(loaded.project, "shots")) {
      if (!fields::isTrue(take, "renderLocked")) continue;
      if (auto id = fields::text(take, "id")) locked.insert(*id);
    }
  } catch (...) {
    // A chapter that cannot be read has no locked takes: its jobs stay queued.
  }
  return locked;
}

void cancelLockedTakes(NativeEngine& engine, std::vector<json>& jobs) {
  std::map<std::string, std::set<std::string>> locked;
  for (json& job : jobs) {
    if (!isActive(job) || !fields::textIs(job, "status", "waiting") || sent(job)) continue;
    const auto id = fields::text(job, "_id");
    const auto chapter = fields::text(job, "chapter");
    const auto take = fields::text(job, "take");
    if (!id || !chapter || !take) continue;
    auto entry = locked.find(*chapter);
    if (entry == locked.end()) entry = locked.emplace(*chapter, lockedTakes(engine, *chapter)).first;
    if (!entry->second.contains(*take)) continue;
    const json change = {{"status", "cancelled"}, {"message", "Take locked before rendering started."}};
    updateRender(engine, *id, change);
    job.update(change);
  }
}

void startServerActions(NativeEngine& engine, RenderWorkers& workers, const std::vector<json>& jobs,
                        const std::shared_ptr<const PassContext>& context) {
  for (const json& job : jobs) {
    if (!isActive(job) || !job.contains("serverActionPending")) continue;
    const auto id = fields::text(job, "_id");
    if (!id || workers.tasks.contains(*id) || workers.working.contains(*id)) continue;
    if (workers.tasks.size() >= static_cast<std::size_t>(maxRenderWorkers)) return;
    startRenderWorker(engine, *id, [&engine, id = *id, job, context](std::stop_token stop) {
      try {
        applyServerAction(engine, id, context->configuration, context->transport, stop);
      } catch (...) {
        try {
          retryRender(engine, id, job, "Server action needs retry: " + failureDescription(std::current_exception()));
        } catch (...) {
        }
      }
    });
  }
}

void startStatusChecks(NativeEngine& engine, RenderWorkers& workers, const std::vector<json>& jobs, double now,
                       const std::shared_ptr<const PassContext>& context) {
  for (const json& job : jobs) {
    if (!isActive(job) || !sent(job) || job.contains("serverActionPending")) continue;
    // Room is kept for submissions and server actions; a job passed over here is due next pass.
    if (workers.tasks.size() >= static_cast<std::size_t>(maxCheckingWorkers)) continue;
    const auto id = fields::text(job, "_id");
    if (!id || workers.tasks.contains(*id) || workers.working.contains(*id)) continue;
    if (auto next = fields::number(job, "nextCheckAt"); next && *next > now) continue;
    if (auto last = fields::number(job, "lastPollAt"); last && now - *last < renderCheckInterval) continue;
    startRenderWorker(engine, *id, [&engine, id = *id, job, context](std::stop_token stop) {
      try {
        if (tickRender(engine, job, context->configuration, context->transport, stop)) {
          auto guard = engine.serialise();
          engine.state<RenderWorkers>().completedSincePump = true;
        }
      } catch (...) {
        try {
          retryRender(engine, id, job, "Job check needs retry: " + failureDescription(std::current_exception()));
        } catch (...) {
        }
      }
    });
  }
}

// A submission that failed. Nothing was sent for a bridge job (the submission records every
// failure after its POST itself); a hosted service's adapter may have sent its request once it
// saved a reference, and such a job is looked up, never failed.
void recordFailedSubmission(NativeEngine& engine, const std::string& id, const NativeRenderServer& server,
                            std::exception_ptr failure) {
  const std::string description = failureDescription(failure);
  try {
    auto guard = engine.serialise();
    auto found = queueJobs(engine, {{"_id", id}});
    if (isHostedProvider(server) && !found.empty() && sent(found.front()))
      retryRender(engine, id, found.front(), submissionInterrupted(description));
    else
      updateRender(engine, id, {{"status", "failed"}, {"message", description}});
  } catch (...) {
  }
}

void startSubmissions(NativeEngine& engine, RenderWorkers& workers, std::vector<json>& jobs, double now,
                      const std::shared_ptr<const PassContext>& context) {
  std::vector<json*> waiting;
  for (json& job : jobs) {
    if (!isActive(job) || !fields::textIs(job, "status", "waiting") || sent(job)) continue;
    const std::string* id = fields::textRef(job, "_id");
    if (!id || workers.working.contains(*id) || workers.tasks.contains(*id)) continue;
    waiting.push_back(&job);
  }
  if (waiting.empty()) return;
  std::stable_sort(waiting.begin(), waiting.end(), [](const json* a, const json* b) {
    return fields::number(*a, "createdAt").value_or(0) < fields::number(*b, "createdAt").value_or(0);
  });
  const std::vector<json> legacy = activeLegacyJobs(engine);

  // Slots in use per server, counted once per pass and kept up to date as jobs are given out.
  std::map<std::string, int, std::less<>> used;
  for (json* job : waiting) {
    if (workers.tasks.size() >= static_cast<std::size_t>(maxRenderWorkers) ||
        workers.submitting.size() >= static_cast<std::size_t>(maxSubmissions))
      return;
    const std::vector<NativeRenderServer> servers = candidates(workers, *job, context->configuration, now);
    struct Option {
      const NativeRenderServer* server;
      double load;
    };
    std::vector<Option> options;
    for (const auto& server : servers) {
      auto count = used.find(server.id);
      if (count == used.end()) count = used.emplace(server.id, occupancy(workers, jobs, legacy, server)).first;
      if (server.maxJobs > 0 && count->second < server.maxJobs)
        options.push_back({&server, static_cast<double>(count->second) / server.maxJobs});
    }
    if (options.empty()) continue;
    // Least loaded first; among equals the server listed first in the configuration.
    std::stable_sort(options.begin(), options.end(), [](const Option& a, const Option& b) { return a.load < b.load; });
    const NativeRenderServer chosen = *options.front().server;
    ++used[chosen.id];

    const std::string id = *fields::textRef(*job, "_id");
    updateRender(engine, id, {{"serverID", chosen.id}});
    (*job)["serverID"] = chosen.id;
    workers.submitting.insert(id);
    startRenderWorker(
        engine, id,
        [&engine, id, job = *job, chosen, context](std::stop_token stop) {
          try {
            submitRender(engine, job, chosen, context->transport, stop);
          } catch (...) {
            recordFailedSubmission(engine, id, chosen, std::current_exception());
          }
        },
        [id](RenderWorkers& state) { state.submitting.erase(id); });
  }
}

}  // namespace

bool pumpRenderQueue(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                     const NativeRenderTransport& transport) {
  // The pass holds the engine from start to end: what it reads stays true while it decides.
  auto guard = engine.serialise();
  RenderWorkers& workers = engine.state<RenderWorkers>();
  if (workers.pumping || !engine.owned() || engine.closing()) return false;
  workers.pumping = true;
  struct Clear {
    RenderWorkers& workers;
    ~Clear() { workers.pumping = false; }
  } clear{workers};

  engine.heartbeat();
  if (renderingHalted(engine)) return false;
  const double now = engine.now();
  const bool finishedSinceLastPass = std::exchange(workers.completedSincePump, false);

  // One read of the jobs; each step applies its own writes to this copy, so the steps after it
  // see them.
  std::vector<json> jobs = activeJobs(engine);
  cancelLockedTakes(engine, jobs);
  requeueOverdueRenders(engine, now, jobs);

  const auto context = std::make_shared<const PassContext>(PassContext{configuration, transport});
  startServerActions(engine, workers, jobs, context);
  startStatusChecks(engine, workers, jobs, now, context);
  startSubmissions(engine, workers, jobs, now, context);
  return finishedSinceLastPass;
}

}  // namespace vb

/*
 * Collects the facts about a server's jobs and places the holds in one locked step, runs the
 * caller's operation unlocked, then settles the holds in a second locked step. The vastIdleCleanup
 * flag spans all three and turns a second check away.
 */
#include "VellumbrightCore/Bridge/NativeVastIdleCheck.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace vb {

namespace {

using Holds = std::map<std::string, double, std::less<>>;

std::optional<double> entry(const Holds& holds, const std::string& key) {
  const auto found = holds.find(key);
  if (found == holds.end()) return std::nullopt;
  return found->second;
}

// A key that had no hold is erased, not set to zero: a hold of 500 comes back as 500, an absent
// one is absent again.
void restore(Holds& holds, const std::string& key, const std::optional<double>& earlier) {
  if (earlier) holds[key] = *earlier;
  else holds.erase(key);
}

}  // namespace

bool checkVastIdle(NativeEngine& engine, const std::string& serverID, const std::optional<std::string>& address,
                   const NativeVastIdleOperation& operation) {
  bool busy = false;
  std::optional<double> completedAt;
  std::optional<double> earlierServer, earlierAddress;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    RenderWorkers& workers = engine.state<RenderWorkers>();
    if (workers.vastIdleCleanup) return false;
    workers.vastIdleCleanup = true;
    std::vector<Document> jobs;
    // A failed read has to clear the flag, or later checks would all return false at the test
    // above.
    try {
      jobs = engine.find("native_render_jobs", Document::object());
    } catch (...) {
      workers.vastIdleCleanup = false;
      throw;
    }
    for (const Document& job : jobs) {
      const bool ours = fields::textIs(job, "serverID", serverID) || (address && fields::textIs(job, "endpoint", *address));
      if (!ours) continue;
      busy = busy || holdsVastIdle(job);
      if (!fields::textIs(job, "status", "completed")) continue;
      // Keeps the latest time: 100, 250, 180 gives 250. A completed job without a numeric time
      // adds nothing.
      if (const auto at = fields::number(job, "completedAt"); at && (!completedAt || *at > *completedAt))
        completedAt = at;
    }
    // The server takes no new work until the operation has decided.
    earlierServer = entry(workers.unavailable, serverID);
    workers.unavailable[serverID] = RenderWorkers::heldIndefinitely;
    if (address) {
      // dispatchVideoQueue looks this map up by bridge base, so the address must be in that form
      // for the hold to be seen there.
      Holds& video = engine.state<BridgeVideoJobs>().unavailableServers;
      earlierAddress = entry(video, *address);
      video[*address] = RenderWorkers::heldIndefinitely;
    }
  }

  bool destroyed = false;
  try {
    destroyed = operation(busy, completedAt);
  } catch (...) {
    auto lock = engine.serialise();
    engine.state<RenderWorkers>().vastIdleCleanup = false;
    throw;
  }

  auto lock = engine.serialise();
  RenderWorkers& workers = engine.state<RenderWorkers>();
  if (!destroyed) {
    restore(workers.unavailable, serverID, earlierServer);
    if (address) restore(engine.state<BridgeVideoJobs>().unavailableServers, *address, earlierAddress);
  }
  // Cleared after the holds are settled and under the same lock, so the next check cannot record
  // this one's indefinite hold as the earlier value.
  workers.vastIdleCleanup = false;
  return destroyed;
}

}  // namespace vb

#pragma once
// The render queue's recovery rules: jobs that run too long on one bridge server send that
// server's work back to the shared queue and stall the server; the user's server actions
// (resubmit a server's jobs there, or return them to the queue); the back-off after a
// communication error; and the list of stalled servers the studio resolves.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// A bridge job that has run longer than this on one server (seconds) is overdue.
inline constexpr double renderTimeLimit = 2700;

// One entry of the render setting "stalledServers".
struct NativeStalledServer {
  std::string serverID;
  std::string title = "Render";
  std::int64_t minutes = 0;
  double at = 0;  // seconds since 1970

  bool operator==(const NativeStalledServer&) const = default;
};

// Whether a server action may move the job off server `serverID`: it runs there (or may), has no
// action pending, is not archived, halted, cancelling, finishing or downloading, and was sent or
// may have been.
bool serverActionEligible(const nlohmann::json& job, const std::string& serverID);

// Holds every listed stalled server, then marks the movable jobs of each bridge server with an
// overdue job for a return to the queue and lists the server as stalled (one settings write).
// Jobs of hosted video services are never overdue. Throws the store's errors.
void requeueOverdueRenders(NativeEngine& engine, double now);
// The same over `active`, the caller's copy of the active render jobs, which gets the marks
// written here. Call holding the engine's lock.
void requeueOverdueRenders(NativeEngine& engine, double now, std::vector<nlohmann::json>& active);

// Marks the active jobs of a configured bridge server for `mode` ("resubmit" or "requeue") and
// carries out the marks no worker is busy with. Returns the number marked. Throws NativeFailure
// with the reason it refused, or the store's errors.
int moveServerJobs(NativeEngine& engine, const std::string& serverID, const std::string& mode,
                   const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                   std::stop_token stop = {});

// Carries out the pending server action of job `jobID`: a fresh "waiting" job takes its place
// and the old one is archived, then asked to stop at its server. A job that completed or began
// finishing meanwhile only loses its mark. Throws the store's errors.
void applyServerAction(NativeEngine& engine, const std::string& jobID, const NativeRenderConfiguration& configuration,
                       const NativeRenderTransport& transport, std::stop_token stop = {});

// Records one communication error on job `jobID`: "reconnecting" with `message`, and the next
// check 20, 40, 80 or 120 s from now by the errors counted in `job` (the caller's copy). A job
// halted or archived meanwhile is left alone. Throws the store's errors.
void retryRender(NativeEngine& engine, const std::string& jobID, const nlohmann::json& job,
                 const std::string& message);

// The stalled servers, earliest first.
std::vector<NativeStalledServer> stalledRenderServers(NativeEngine& engine);
// Takes the server off the list and, once that is saved, lifts its hold.
void resolveStalledServer(NativeEngine& engine, const std::string& serverID);

}  // namespace vb

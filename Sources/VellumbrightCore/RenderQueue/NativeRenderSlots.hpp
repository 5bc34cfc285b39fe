#pragma once
// The rules every stage of the render queue shares: which jobs are active, which hold a slot on
// their server, and which servers a waiting job may be given to now.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct RenderWorkers;

// Not archived, not halted, and the status (none counts as "") is not terminal.
bool isActive(const nlohmann::json& job);

// Whether the job holds a slot on its server: a job whose remote side may still run (and
// bill) does, a "waiting" job only while a worker has it or once it may have been sent.
bool occupied(const RenderWorkers& workers, const nlohmann::json& job);

// The older single-video jobs that are still running. Throws the store's error.
std::vector<nlohmann::json> activeLegacyJobs(NativeEngine& engine);

// Slots of `server` in use: its occupied render jobs, and the older jobs sent to it by id or address.
int occupancy(const RenderWorkers& workers, const std::vector<nlohmann::json>& jobs,
              const std::vector<nlohmann::json>& legacy, const NativeRenderServer& server);

// The servers the job may be given to at `now`, in configuration order. A job allowed onto any
// server stays with servers of its plan's provider (bridge servers for a bridge plan), so a
// retry never reaches a paid service the user did not confirm.
std::vector<NativeRenderServer> candidates(const RenderWorkers& workers, const nlohmann::json& job,
                                           const NativeRenderConfiguration& configuration, double now);

namespace NativeRenderQueue {

// The earliest time the next submission through the DezeZeriv browser session may go, or
// nothing when one may go now: one such submission per 60 seconds.
std::optional<double> omniBrowserNextSubmission(const std::vector<nlohmann::json>& jobs, double now);

}  // namespace NativeRenderQueue

}  // namespace vb

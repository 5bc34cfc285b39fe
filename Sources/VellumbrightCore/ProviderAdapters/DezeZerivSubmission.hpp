#pragma once
// The first submission of a render job to DezeZeriv. A browser-session job goes to its own
// submission as it is. A job for the tool endpoint has its model checked, a valid access token
// fetched (refreshed when due), and the cost gate asked before any tool call; the job is then
// saved as "submitting" under its own id, in the same turn of the lock as the last look at it,
// and handed to the step that uploads the keyframe, asks for the price and confirms it once.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Submits `job` (as the queue just read it) under the entry `server`. Every failure before the
// hand-over ends the job "failed" with its sentence. A job without its basic fields, or stopped
// while the gate was asked (cancelled, halted, archived, the task told to stop, the engine
// closing), is left as it is and nothing is sent. Throws only the store's errors and what the
// hand-over throws. Call without the engine's lock.
void submitDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                     const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

#pragma once
// One check of a render job in flight: its remote id found again by client reference when the
// submission's answer was lost, the cancellation the user asked for, one status request, and the
// hand-over of a completed render to completion. Nothing is ever submitted again from here.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// Checks `job` (as the pump read it) once; true when its render was completed during this check.
// Failures on a bridge server are recorded on the job, never thrown; throws only when one of the
// first store operations fails (the re-read, `lastPollAt`, the missing-server message) or a
// hosted service's check throws. Call without the engine's lock.
bool tickRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderConfiguration& configuration,
                const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

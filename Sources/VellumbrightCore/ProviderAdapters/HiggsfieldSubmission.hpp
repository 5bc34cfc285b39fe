#pragma once
// The first submission of a render job to Higgsfield, up to its one paid request: the model and
// the key are checked, the cost gate is asked before anything leaves the computer, the take's
// pictures, audio and stage preview are uploaded one at a time, a price estimate is asked for,
// and the job is saved as "submitting" with its request key and the exact request before the
// request is handed to the single send (sendHiggsfield). A later send repeats that saved request
// under the same key, so Higgsfield renders the take at most once.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Submits `job` (as the queue just read it) to Higgsfield under the entry `server`. Every outcome
// is recorded on the job: "failed" with the reason when nothing was sent, or "submitting" and
// what the send made of it. A job without its basic fields, or stopped meanwhile (cancelled,
// halted, archived, the task told to stop, the engine closing), is left as it is. Throws only
// the key lookup's error, a store error and the send's error. Call without the engine's lock.
void submitHiggsfield(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                      const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

#pragma once
// The first submission of a render job to HeyGen, up to its one paid request: the key is
// checked, the cost gate is asked before anything leaves the computer, the files of the take's
// mode are uploaded as assets one at a time, and the job is saved as "submitting" with the exact
// create body before that body is handed to the single send (sendHeyGen). A later send repeats
// the saved body under the same request key, so HeyGen makes the video at most once.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Submits `job` (as the queue just read it) to HeyGen under the entry `server`. Every outcome is
// recorded on the job: "failed" with the reason when nothing was sent, or "submitting" and what
// the send made of it. A job without its basic fields, or stopped meanwhile (cancelled, halted,
// archived, the task told to stop, the engine closing), is left as it is. Throws only the key
// lookup's error, a store error and the send's error. Call without the engine's lock.
void submitHeyGen(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

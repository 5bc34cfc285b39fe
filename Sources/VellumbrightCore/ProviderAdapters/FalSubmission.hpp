#pragma once
// The first and only submission of a render job to fal's queue: the model and the key are
// checked, the cost gate is asked before anything leaves the computer, the take's pictures,
// audio and stage preview become data addresses inside one JSON body, and the job is saved as
// "submitting" before that body is posted once. fal's queue keeps no request key, so a request
// whose answer is lost, or that fal answers with a busy or server error, is never sent again:
// the job ends "submission_unknown" and the user checks the fal dashboard.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Submits `job` (as the queue just read it) to fal under the entry `server`. Every outcome is
// recorded on the job: "failed" with the reason when nothing was sent; after the send fal's
// request id and addresses, a refusal, or "submission_unknown". A job without its basic fields,
// or stopped meanwhile (cancelled, halted, archived, the task told to stop, the engine
// closing), is left as it is. Throws only a store error. Call without the engine's lock.
void submitFal(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
               const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

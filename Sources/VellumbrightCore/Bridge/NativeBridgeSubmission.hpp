#pragma once
// Sending one waiting render job to the render bridge the queue chose for it: every input in one
// multipart POST, sent exactly once under a client reference saved beforehand, so a lost answer
// is looked up by that reference and never sent again. Jobs of the hosted video services go to
// their own adapters.
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Submits `job` (as the pump read it) to `server`. Returns once the job is submitted, failed,
// handed to a retry or left untouched. Throws only what happens before the request is handed to
// `transport.fetch` (a store error, an unusable address, a key lookup) and what a hosted
// service's adapter throws; whatever fails after that is recorded on the job as an interrupted
// submission. Call without the engine's lock.
void submitRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop = {});

// "Submission interrupted: " + `description` + ". Looking up the saved submission reference; no
// resubmission.": the message of a submission that may have reached its server.
std::string submissionInterrupted(const std::string& description);

// Whether the server entry stands for a hosted video service rather than a render bridge.
bool isHostedProvider(const NativeRenderServer& server);

}  // namespace vb

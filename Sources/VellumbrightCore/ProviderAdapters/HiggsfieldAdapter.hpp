#pragma once
// One render job on Higgsfield after it was planned: file uploads, the one video request of the
// job (sent again only as the same saved request under the same key), and the status check that
// sends a requested cancellation once, follows the request and hands a finished video to render
// completion. Nothing here waits: the render queue times every next step.
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct NativeRenderTransport;

// Stores `data` (of media type `type`) in Higgsfield's file store and returns the https address
// a request body names. `key` is the stored credential. Fails with NativeFailure or
// NativeProviderError; writes nothing to any job.
std::string uploadHiggsfield(NativeEngine& engine, const std::string& data, const std::string& type,
                             const std::optional<std::string>& key, const NativeRenderTransport& transport,
                             std::stop_token stop = {});

// Sends the saved request (`path`, `body`) of job `jobID` with the job id as its
// "Idempotency-Key", and records on the job what came of it: accepted, sent again later
// ("reconnecting"), or refused ("failed"). A request accepted after the user halted or cancelled
// the job is cancelled at Higgsfield at once. `job` is the caller's copy. Throws only when the
// job could not be written.
void sendHiggsfield(NativeEngine& engine, const std::string& jobID, const nlohmann::json& job,
                    const std::optional<std::string>& key, const std::string& path, const nlohmann::json& body,
                    const NativeRenderTransport& transport, std::stop_token stop = {});

// The status check of one Higgsfield job in flight. True when the job's render was completed in
// this check. Every failure is recorded on the job; never throws.
bool tickHiggsfield(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                    const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                    std::stop_token stop = {});

}  // namespace vb

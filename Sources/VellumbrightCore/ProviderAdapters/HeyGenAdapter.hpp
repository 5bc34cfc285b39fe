#pragma once
// One render job on HeyGen after it was planned: asset uploads, the one create-video request of
// the job (sent again only as the same saved body under the same key), and the status check that
// follows the video and hands it to render completion. HeyGen can't stop a video once it is
// submitted, so a cancellation is recorded here and the video is never downloaded.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Uploads the file as a HeyGen asset and returns its asset id. `name` gives its media type and
// the name HeyGen keeps; `key` is the stored key. Fails with NativeFailure or NativeProviderError.
std::string uploadHeyGen(const std::filesystem::path& file, const std::string& name,
                         const std::optional<std::string>& key, const NativeRenderTransport& transport,
                         std::stop_token stop = {});
// The same for `bytes` made here (the take's audio), sent as `name` of media type `type`.
std::string uploadHeyGenData(const std::string& bytes, const std::string& name, const std::string& type,
                             const std::optional<std::string>& key, const NativeRenderTransport& transport,
                             std::stop_token stop = {});

// Sends the saved create-video `body` of job `id` under the job's idempotency key and records on
// the job what came of it. `job` is the caller's copy. Throws only when the store fails while a
// reply is recorded.
void sendHeyGen(NativeEngine& engine, const std::string& id, const nlohmann::json& job,
                const std::optional<std::string>& key, const nlohmann::json& body,
                const NativeRenderTransport& transport, std::stop_token stop = {});

// The status check of one HeyGen job in flight. True when the job's render was completed in this
// check. Every failure is recorded on the job; never throws.
bool tickHeyGen(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb

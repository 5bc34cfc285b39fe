#pragma once
// One render job in fal's queue: the media a submission sends inside its request, and the status
// check that sends a requested cancellation once, follows the request, fetches its result and
// hands a finished video to render completion. A fal request is never sent again.
#include <filesystem>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct NativeRenderTransport;

// The file as a data address ("data:" + its media type + ";base64," + its bytes) for a request
// body. `name` gives the type and names the file in messages; a file of more than `limitMB` MB
// (1,048,576 bytes each) is refused. Fails with NativeFailure before anything could be sent.
std::string inlineMedia(const std::filesystem::path& file, const std::string& name, int limitMB);

// The status check of one fal job in flight. True when the job's render was completed in this
// check. Every failure is recorded on the job; never throws.
bool tickFal(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
             const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
             std::stop_token stop = {});

}  // namespace vb

#pragma once
// The follow-up of single-take video jobs: one pass asks each open job's bridge how it stands,
// records the answer, downloads a finished video into the library's ".video-results" folder and
// attaches it to its take. A job whose submission answer was lost is looked up by its client
// reference, never submitted again. Each pass ends with the video queue's dispatch.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Bridge/NativeVideoSubmission.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

// A temporary file holding the body of a 2xx reply; the caller deletes it. Empty:
// NativeBridge::download.
using NativeVideoDownload = std::function<std::filesystem::path(const platform::HttpRequest&)>;

struct NativeVideoPolling {
  // The folder under the library's media root that holds downloaded results until attached.
  static constexpr const char* resultsFolder = ".video-results";
  static constexpr const char* waiting =
      "Waiting for the bridge, credentials, or an unlocked take. The existing job/result is retained.";
};

// One pass over the open video jobs; true when at least one video was attached to its take.
// Jobs are never given up on here: a problem leaves the job for the next pass with the waiting
// message. A key is looked up only for a bridge account ("comfy", "render-server-…",
// "vast-bridge-<digits>" or an account of the configuration's servers), so no other key of the
// vault goes to an address a job names. A call while a pass runs returns false at once. With a
// configuration the pass ends with the queue's dispatch, also after `stop` or the loss of the
// lease ended the loop. Throws only when the lease renewal or the read of the jobs at the start,
// or the dispatch, fails. Empty `credentials`, `send` and `download` take the defaults.
bool pollVideoJobs(NativeEngine& engine, const std::optional<NativeRenderConfiguration>& configuration,
                   const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& send,
                   const NativeVideoDownload& download, std::stop_token stop = {});

}  // namespace vb

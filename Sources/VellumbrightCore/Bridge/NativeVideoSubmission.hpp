#pragma once
// One take turned into a single-take video job on a render bridge: the take is checked and the
// job recorded, then its opening keyframe is uploaded and the image-to-video job requested once.
// The job's id is its client reference, saved as "submitting" before the request leaves, so a
// lost answer leaves the job "submission-unknown" for lookup, never for a second request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Http.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {

class NativeEngine;

// Sends one request; the body of a 2xx reply. Throws the transport's error, or
// NativeProviderError with the status of any other reply. Empty: NativeBridge::send.
using NativeVideoSend = std::function<std::string(const platform::HttpRequest&)>;

struct NativeVideoJobs {
  // The keyframe upload and the job request: seconds each.
  static constexpr double requestTimeout = 30;
  // A server whose upload met no answer, a time-out or a busy reply gets no video job this long.
  static constexpr double unavailableHold = 30;
  // Largest keyframe sent, in bytes.
  static constexpr std::uintmax_t largestKeyframe = 20'971'520;
};

// Three modes: with `queueTarget` the take is only checked and recorded as a new job waiting
// for a slot of that target, and nothing is sent; with `queuedJobID` (and the `assignedServerID`
// the queue chose) that waiting job is submitted to `server`; with neither the take is submitted
// to `server` at once as a new job. `server` is the bridge address as configured and
// `credentialAccount` the vault account of its key.
//
// A refusal of the take writes and sends nothing. A failure after the job is recorded leaves it
// "failed", back in "waiting-local" (a queued job whose server did not answer; the server is then
// held back), or "submission-unknown" (the job request may have arrived), and the cause is
// thrown on.
void submitVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                 const std::string& server, const std::string& credentialAccount,
                 const std::optional<std::string>& queueTarget, const std::optional<std::string>& queuedJobID,
                 const std::optional<std::string>& assignedServerID,
                 const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& send);

}  // namespace vb

#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeSubmission.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/FalAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/HeyGenAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/HiggsfieldAdapter.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// The stored job, or `previous` when the store no longer has it. Call holding the engine's lock.
json reread(NativeEngine& engine, const std::string& id, const json& previous) {
  auto found = queueJobs(engine, {{"_id", id}});
  return found.empty() ? previous : std::move(found.front());
}

bool success(long status) { return status >= 200 && status <= 299; }

bool lostSubmission(NativeEngine& engine, const std::string& id) {
  auto guard = engine.serialise();
  updateRender(engine, id,
               {{"status", "submission_unknown"},
                {"message", "No saved remote job ID. Link the remote job or attach its media. No resubmission."}});
  return false;
}

// The bridge side of a check. `current` follows every re-read, so a failure is recorded against
// the latest counters. Throws whatever fails.
bool checkBridgeJob(NativeEngine& engine, const std::string& id, json& current, const NativeRenderServer& server,
                    const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                    std::stop_token stop) {
  std::optional<std::string> promptID = fields::text(current, "promptId");
  if (!promptID) {
    const auto clientRef = fields::text(current, "clientRef");
    if (!clientRef) return lostSubmission(engine, id);
    const auto [body, status] = transport.fetch(bridgeLookupRequest(engine, server, *clientRef, transport), stop);
    std::optional<std::string> found;
    if (success(status)) {
      for (const auto& [reference, remoteID] : NativeBridgeProtocol::lookup(body)) {
        if (reference == *clientRef) {
          found = remoteID;
          break;
        }
      }
    }
    // A refused or empty lookup says nothing about the server's health: it is not counted.
    if (!found) {
      retryRender(engine, id, current, "Waiting to recover the saved submission reference. No new job will be submitted.");
      return false;
    }
    auto guard = engine.serialise();
    updateRender(engine, id, {{"promptId", *found}, {"status", "queued"}, {"communicationErrors", 0}, {"nextCheckAt", 0}});
    current = reread(engine, id, current);
    current["promptId"] = *found;
    if (!isActive(current)) return false;
    promptID = found;
  } else {
    auto guard = engine.serialise();
    current = reread(engine, id, current);
    if (!isActive(current)) return false;
    if (auto stored = fields::text(current, "promptId")) promptID = stored;
  }

  // An id that could walk out of the bridge's job folder is never sent.
  if (!NativeBridgeProtocol::usableJobID(*promptID)) return lostSubmission(engine, id);

  if (fields::isTrue(current, "cancelRequested") && !current.contains("cancellationSentAt")) {
    json target = current;
    target["promptId"] = *promptID;
    const std::string outcome = deleteRemote(engine, target, configuration, transport, stop);
    auto guard = engine.serialise();
    const double now = engine.now();
    updateRender(engine, id,
                 {{"cancellationSentAt", now},
                  {"status", "cancel_requested"},
                  {"message", outcome == "cancellation requested"
                                  ? std::string("Cancellation sent; waiting for the rendering server to confirm.")
                                  : "Cancellation not yet confirmed (" + outcome + ")."}});
    current["cancellationSentAt"] = now;
    current["status"] = "cancel_requested";
  }

  const auto [body, status] = transport.fetch(bridgeStatusRequest(engine, server, *promptID, transport), stop);
  if (!success(status)) {
    transportFailure(engine, current, server.id, status);
    retryRender(engine, id, current, "Reconnecting to saved job " + *promptID + ": HTTP " + std::to_string(status) + ".");
    return false;
  }

  json written;
  {
    auto guard = engine.serialise();
    current = reread(engine, id, current);
    if (!isActive(current) || stop.stop_requested()) return false;
    const NativeBridgeProtocol::Status reply = NativeBridgeProtocol::status(body);
    const double now = engine.now();
    written = {{"checkedAt", now},
               {"communicationErrors", 0},
               {"serverFailures", 0},
               {"nextCheckAt", 0},
               {"remoteStatus", reply.word}};
    // A server that answers is no longer held back for its failures. A hold without end (a
    // stalled server, a rented one being shut down) is lifted only by whoever set it.
    auto& unavailable = engine.state<RenderWorkers>().unavailable;
    if (auto held = unavailable.find(server.id);
        held != unavailable.end() && held->second < RenderWorkers::heldIndefinitely)
      unavailable.erase(held);
    if (reply.word == "running" && fields::number(current, "runningSince").value_or(0) <= 0) written["runningSince"] = now;
    const bool cancelRequested = fields::isTrue(current, "cancelRequested");

    if ((reply.word == "failed" || reply.word == "error") && NativeBridgeProtocol::retriable(reply.error)) {
      retryRender(engine, id, current, reply.error);
      return false;
    }
    if (reply.word == "failed" || reply.word == "error" || reply.word == "cancelled") {
      written["status"] = reply.word;
      written["message"] = reply.error.empty() ? "Renderer reported " + reply.word + "." : reply.error;
      updateRender(engine, id, written);
      return false;
    }
    if (reply.word == "completed" && cancelRequested) {
      written["status"] = "cancelled";
      written["message"] = "The server finished before cancellation. Download and attachment were cancelled.";
      updateRender(engine, id, written);
      return false;
    }
    if (reply.word != "completed") {
      written["status"] = cancelRequested ? "cancel_requested" : reply.word;
      written["message"] = "";
      updateRender(engine, id, written);
      return false;
    }
  }
  const platform::HttpRequest video = bridgeVideoRequest(engine, server, *promptID, transport);
  return handOverCompletedRender(engine, current, server, *promptID, written, transport, video, stop);
}

}  // namespace

bool tickRender(NativeEngine& engine, const json& job, const NativeRenderConfiguration& configuration,
                const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  if (!id || !fields::text(job, "chapter")) return false;
  if (stop.stop_requested() || engine.closing()) return false;
  json current;
  {
    auto guard = engine.serialise();
    auto found = queueJobs(engine, {{"_id", *id}});
    if (found.empty() || !isActive(found.front())) return false;
    current = std::move(found.front());
    engine.state<RenderWorkers>().working.insert(*id);
  }
  WorkingOnJob working{engine, *id};
  {
    auto guard = engine.serialise();
    updateRender(engine, *id, {{"lastPollAt", engine.now()}});
  }

  const auto serverID = fields::text(current, "serverID");
  std::optional<NativeRenderServer> server;
  if (serverID) {
    for (auto& entry : configuration.renderServers()) {
      if (entry.id == *serverID) {
        server = std::move(entry);
        break;
      }
    }
  }
  if (!server) {
    auto guard = engine.serialise();
    updateRender(engine, *id,
                 {{"message", "Render server " + serverID.value_or("?") +
                                  " is no longer in the server list. Restore it, or wait for a Vast server to "
                                  "become ready again."}});
    return false;
  }

  if (isHostedProvider(*server)) {
    const std::string& provider = *server->provider;
    if (provider == "higgsfield") return tickHiggsfield(engine, current, *server, configuration, transport, stop);
    if (provider == "heygen") return tickHeyGen(engine, current, *server, transport, stop);
    if (provider == "fal") return tickFal(engine, current, *server, configuration, transport, stop);
    return tickDezeZeriv(engine, current, *server, configuration, transport, stop);
  }

  try {
    return checkBridgeJob(engine, *id, current, *server, configuration, transport, stop);
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      transportFailure(engine, current, server->id, failureStatus(failure));
    } catch (...) {
    }
    try {
      retryRender(engine, *id, current, "Reconnecting to saved job: " + failureDescription(failure));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace vb

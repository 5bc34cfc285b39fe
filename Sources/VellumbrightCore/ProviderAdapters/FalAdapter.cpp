#include "VellumbrightCore/ProviderAdapters/FalAdapter.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/Memory.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

bool success(long status) { return status >= 200 && status <= 299; }

// A queue request on fal's host with the user's key.
platform::HttpRequest queueRequest(const std::string& address, const std::optional<std::string>& key) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = NativeFal::base.address(address, "Invalid fal address.");
  request.headers.emplace_back("Authorization", NativeFal::authorization(key));
  request.timeout = 60;
  return request;
}

json objectOf(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

}  // namespace

std::string inlineMedia(const std::filesystem::path& file, const std::string& name, int limitMB) {
  const std::optional<std::string> type = NativeFal::contentType(name);
  if (!type) {
    throw NativeFailure("fal accepts JPEG, PNG or WebP pictures, WAV or MP3 audio and MP4 video; " + name +
                        " is neither.");
  }
  const auto limit = static_cast<std::uintmax_t>(limitMB < 0 ? 0 : limitMB) * 1'048'576u;
  // The address is written once, prefix first, its Base64 as the file is read: the file is never
  // held whole, and nothing is moved along to make room.
  const std::string prefix = "data:" + *type + ";base64,";
  std::string address;
  readMediaPieces(
      file, name, limit, name + " is over fal’s " + std::to_string(limitMB) + " MB limit.", 3,
      [&](std::uintmax_t size) {
        platform::Memory::reserveLarge(address,
                                       prefix.size() + platform::Crypto::base64Size(static_cast<std::size_t>(size)));
        address = prefix;
      },
      [&](std::string_view piece) { platform::Crypto::appendBase64(address, piece); });
  return address;
}

bool tickFal(NativeEngine& engine, const json& job, const NativeRenderServer& server,
             const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
             std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  if (!id) return false;
  try {
    const std::optional<std::string> key = transport.credentials(NativeFal::account);
    const auto requestID = fields::text(job, "promptId");
    const json* saved = fields::member(job, "falRequest");
    const auto statusURL = saved ? fields::text(*saved, "statusURL") : std::nullopt;
    const auto responseURL = saved ? fields::text(*saved, "responseURL") : std::nullopt;
    if (!requestID || !statusURL || !responseURL) {
      updateRender(engine, *id,
                   {{"status", "submission_unknown"},
                    {"message",
                     "The fal request was not saved. Check your fal dashboard; Vellumbright will not resubmit."}});
      return false;
    }

    adapters::sendDueCancellation(engine, *id, job, configuration, transport, stop, "fal");
    json current;

    const auto [body, status] = transport.fetch(queueRequest(*statusURL, key), stop);
    if (!success(status)) {
      retryRender(engine, *id, job, "Reconnecting to fal request " + *requestID + ": HTTP " + std::to_string(status) + ".");
      return false;
    }

    json checked;
    {
      auto guard = engine.serialise();
      current = adapters::currentJob(engine, *id, job);
      if (!isActive(current) || stop.stop_requested()) return false;
      const std::string word = NativeFal::status(objectOf(body));
      checked = adapters::checkFields(engine, word);
      const json* since = fields::member(current, "runningSince");
      if (word == "running" && (!since || since->is_null())) checked["runningSince"] = engine.now();
      if (word != "completed") {
        json written = checked;
        written["status"] = fields::isTrue(current, "cancelRequested") ? std::string("cancel_requested") : word;
        written["message"] = word == "running" ? "Rendering on fal." : "Queued on fal.";
        updateRender(engine, *id, written);
        return false;
      }
    }

    const auto [resultBody, resultStatus] = transport.fetch(queueRequest(*responseURL, key), stop);
    const NativeFal::Result result = NativeFal::video(objectOf(resultBody));
    if (!result.video && resultStatus >= 500) {
      retryRender(engine, *id, job, "Reconnecting to fal for the result: HTTP " + std::to_string(resultStatus) + ".");
      return false;
    }
    {
      auto guard = engine.serialise();
      current = adapters::currentJob(engine, *id, job);
      if (!isActive(current) || stop.stop_requested()) return false;
      const bool cancelRequested = fields::isTrue(current, "cancelRequested");
      json written = checked;
      if (result.video && cancelRequested) {
        written["status"] = "cancelled";
        written["message"] = "fal finished before cancellation. Download and attachment were cancelled.";
      } else if (!result.video) {
        written["status"] = cancelRequested ? "cancelled" : "failed";
        written["remoteStatus"] = "failed";
        written["message"] = result.error;
      }
      if (written.contains("status")) {
        updateRender(engine, *id, written);
        return false;
      }
    }
    return handOverCompletedRender(engine, current, server, *requestID, checked, transport,
                                   adapters::videoDownload(*result.video), stop);
  } catch (...) {
    adapters::retryQuietly(engine, *id, job, "Reconnecting to fal: " + failureDescription(std::current_exception()));
    return false;
  }
}

}  // namespace vb

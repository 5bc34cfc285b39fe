#include "VellumbrightCore/ProviderAdapters/HeyGenAdapter.hpp"

#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

namespace {

using nlohmann::json;

bool success(long status) { return status >= 200 && status <= 299; }

bool present(const json& job, const char* key) {
  const json* value = fields::member(job, key);
  return value && !value->is_null();
}

}  // namespace

std::string uploadHeyGen(const std::filesystem::path& file, const std::string& name,
                         const std::optional<std::string>& key, const NativeRenderTransport& transport,
                         std::stop_token stop) {
  const auto type = NativeHeyGen::contentType(name);
  if (!type) throw NativeFailure("HeyGen accepts PNG or JPEG pictures and MP4 video; " + name + " is neither.");
  return uploadHeyGenData(readMediaFile(file, name), name, *type, key, transport, stop);
}

std::string uploadHeyGenData(const std::string& bytes, const std::string& name, const std::string& type,
                             const std::optional<std::string>& key, const NativeRenderTransport& transport,
                             std::stop_token stop) {
  platform::HttpRequest request = NativeHeyGen::upload(bytes, name, type, key);
  // An asset is stored once; a lost answer fails the upload rather than storing it again.
  request.singleAttempt = true;
  const auto [body, status] = transport.fetch(request, stop);
  if (success(status))
    if (auto asset = fields::text(NativeHeyGen::data(body), "asset_id")) return *asset;
  throw NativeProviderError::fromBody(status, body);
}

void sendHeyGen(NativeEngine& engine, const std::string& id, const json& job, const std::optional<std::string>& key,
                const json& body, const NativeRenderTransport& transport, std::stop_token stop) {
  std::string replyBody;
  long status = 0;
  try {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = NativeHeyGen::address("/v3/models/videos");
    request.headers.emplace_back("x-api-key", NativeHeyGen::apiKey(key));
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Idempotency-Key", NativeHeyGen::idempotencyKey(id));
    request.body = body.dump();
    request.timeout = 120;
    request.singleAttempt = true;
    std::tie(replyBody, status) = transport.fetch(request, stop);
  } catch (...) {
    adapters::retryQuietly(engine, id, job,
                           adapters::interruptedSend(failureDescription(std::current_exception()), "HeyGen"));
    return;
  }

  if (success(status)) {
    const auto videoID = fields::text(NativeHeyGen::data(replyBody), "video_id");
    if (!videoID) {
      retryRender(engine, id, job, "HeyGen returned no video ID. It is sent again with the same request key.");
      return;
    }
    auto guard = engine.serialise();
    const json current = adapters::currentJob(engine, id, job);
    const json* plan = fields::member(current, "plan");
    const std::string resolution = plan ? fields::text(*plan, "resolution").value_or("") : std::string();
    const json* submitted = fields::member(current, "submittedAt");
    updateRender(engine, id,
                 {{"status", present(current, "haltedAt")                  ? "halted"
                             : fields::isTrue(current, "cancelRequested") ? "cancel_requested"
                                                                           : "queued"},
                  {"promptId", *videoID},
                  {"submittedAt", submitted && !submitted->is_null() ? *submitted : json(engine.now())},
                  {"communicationErrors", 0},
                  {"nextCheckAt", 0},
                  {"message", "Submitted to HeyGen · HeyGen Video " + resolution + "."}});
    return;
  }

  const std::string reason = adapters::replyReason(status, replyBody);
  const std::string text = "HeyGen returned HTTP " + std::to_string(status) + reason + ".";
  const bool outOfCredit = status == 402 || (status == 400 && platform::Text::lowercased(reason).find("credit") !=
                                                                  std::string::npos);
  if (outOfCredit) {
    updateRender(engine, id,
                 {{"status", "failed"},
                  {"message", text + " Add credits to your HeyGen API account, then render the take again."}});
  } else if (status == 429) {
    retryRender(engine, id, job, text + " Your HeyGen account is at its concurrency limit; it is sent again shortly.");
  } else if (status == 408 || status == 409 || status >= 500) {
    retryRender(engine, id, job, text + " It is sent again shortly with the same request key.");
  } else {
    updateRender(engine, id, {{"status", "failed"}, {"message", text}});
  }
}

bool tickHeyGen(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  if (!id) return false;
  const auto reconnecting = [&](std::exception_ptr failure) {
    adapters::retryQuietly(engine, *id, job, "Reconnecting to HeyGen: " + failureDescription(failure));
    return false;
  };
  try {
    std::optional<std::string> key;
    try {
      key = transport.credentials(NativeHeyGen::account);
    } catch (...) {
      return reconnecting(std::current_exception());
    }

    const auto videoID = fields::text(job, "promptId");
    if (!videoID) {
      const json* saved = fields::member(job, "heygenRequest");
      if (saved && saved->is_object()) {
        sendHeyGen(engine, *id, job, key, *saved, transport, stop);
        return false;
      }
      updateRender(engine, *id,
                   {{"status", "submission_unknown"},
                    {"message",
                     "The HeyGen request was not saved. Check your HeyGen account; Vellumbright will not resubmit."}});
      return false;
    }

    {
      auto guard = engine.serialise();
      adapters::currentJob(engine, *id, job);
    }
    platform::HttpRequest request;
    request.method = "GET";
    request.url = NativeHeyGen::address("/v3/models/videos/" + platform::Http::encodePathSegment(*videoID));
    request.headers.emplace_back("x-api-key", NativeHeyGen::apiKey(key));
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = 60;
    const auto [body, status] = transport.fetch(request, stop);
    if (!success(status)) {
      retryRender(engine, *id, job, "Reconnecting to HeyGen video " + *videoID + ": HTTP " + std::to_string(status) + ".");
      return false;
    }

    json current;
    json checked;
    std::string video;
    {
      auto guard = engine.serialise();
      current = adapters::currentJob(engine, *id, job);
      if (!isActive(current) || stop.stop_requested()) return false;
      const NativeHeyGen::Status reply = NativeHeyGen::status(NativeHeyGen::data(body));
      checked = adapters::checkFields(engine, reply.status);
      if (reply.status == "running" && !present(current, "runningSince")) checked["runningSince"] = engine.now();
      const bool cancelRequested = fields::isTrue(current, "cancelRequested");

      json written = checked;
      if (reply.status == "failed" || reply.status == "cancelled") {
        written["status"] = reply.status;
        written["message"] = reply.error.empty() ? "HeyGen cancelled the video." : reply.error;
      } else if (cancelRequested) {
        const bool finished = reply.status == "completed";
        written["status"] = finished ? "cancelled" : "cancel_requested";
        written["message"] = finished ? "HeyGen finished after cancellation. Download and attachment were cancelled."
                                      : "Cancelled here; HeyGen can’t stop a video once submitted, so it finishes "
                                        "there and is not downloaded.";
        if (!present(current, "cancellationSentAt")) written["cancellationSentAt"] = engine.now();
      } else if (reply.status == "completed" && reply.video) {
        video = *reply.video;
      } else if (reply.status == "running") {
        written["status"] = "running";
        written["message"] = "Rendering on HeyGen.";
      } else {
        written["status"] = reply.status;
        written["message"] = "Queued on HeyGen.";
      }
      if (video.empty()) {
        updateRender(engine, *id, written);
        return false;
      }
    }
    return handOverCompletedRender(engine, current, server, *videoID, checked, transport,
                                   adapters::videoDownload(video), stop);
  } catch (...) {
    return reconnecting(std::current_exception());
  }
}

}  // namespace vb

#include "VellumbrightCore/ProviderAdapters/HiggsfieldAdapter.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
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
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

bool success(long status) { return status >= 200 && status <= 299; }

// A request to the Higgsfield API: on its host, with the user's key, and a compact JSON body.
platform::HttpRequest apiRequest(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& key, const json* body, double timeout) {
  platform::HttpRequest request;
  request.method = method;
  request.url = NativeHiggsfield::base.address(path, "Invalid Higgsfield address.");
  request.headers.emplace_back("Authorization", NativeHiggsfield::authorization(key));
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout = timeout;
  return request;
}

json objectOf(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string submittedMessage(const json& job) {
  const json* plan = fields::member(job, "plan");
  const json none = json::object();
  const json& planned = plan ? *plan : none;
  const auto model = NativeHiggsfield::model(fields::text(planned, "model"));
  return "Submitted to Higgsfield · " + (model ? model->name : std::string()) + " " +
         fields::text(planned, "resolution").value_or("") + ".";
}

}  // namespace

std::string uploadHiggsfield(NativeEngine&, const std::string& data, const std::string& type,
                             const std::optional<std::string>& key, const NativeRenderTransport& transport,
                             std::stop_token stop) {
  const json asked = {{"content_type", type}};
  const auto [body, status] =
      transport.fetch(apiRequest("POST", "/files/generate-upload-url", key, &asked, 60), stop);
  json reply = json::parse(body, nullptr, false);
  if (!success(status) || !reply.is_object()) throw NativeProviderError::fromBody(status, body);
  NativeHiggsfield::Upload upload = NativeHiggsfield::upload(reply, data);
  // The bytes are stored once; a lost answer fails the upload rather than storing them again.
  upload.request.singleAttempt = true;
  const auto [stored, storedStatus] = transport.fetch(upload.request, stop);
  if (!success(storedStatus)) throw NativeProviderError::fromBody(storedStatus, stored);
  return upload.publicURL;
}

void sendHiggsfield(NativeEngine& engine, const std::string& jobID, const json& job,
                    const std::optional<std::string>& key, const std::string& path, const json& body,
                    const NativeRenderTransport& transport, std::stop_token stop) {
  const auto interrupted = [&](std::exception_ptr failure) {
    retryRender(engine, jobID, job, adapters::interruptedSend(failureDescription(failure), "Higgsfield"));
  };

  std::string replyBody;
  long status = 0;
  try {
    platform::HttpRequest request = apiRequest("POST", path, key, &body, 120);
    request.headers.emplace_back("Idempotency-Key", jobID);
    request.singleAttempt = true;
    std::tie(replyBody, status) = transport.fetch(request, stop);
  } catch (...) {
    interrupted(std::current_exception());
    return;
  }

  if (!success(status)) {
    const std::string text =
        "Higgsfield returned HTTP " + std::to_string(status) + adapters::replyReason(status, replyBody) + ".";
    if (status == 402) {
      updateRender(engine, jobID,
                   {{"status", "failed"},
                    {"message", text + " Add funds to your Higgsfield account, then render the take again."}});
    } else if (status == 429) {
      retryRender(engine, jobID, job, text + " Your Higgsfield account is at its concurrency limit; it is sent again shortly.");
    } else if (status == 408 || status == 409 || status >= 500) {
      retryRender(engine, jobID, job, text + " It is sent again shortly with the same request key.");
    } else {
      updateRender(engine, jobID, {{"status", "failed"}, {"message", text}});
    }
    return;
  }

  const auto requestID = fields::text(objectOf(replyBody), "request_id");
  if (!requestID) {
    retryRender(engine, jobID, job, "Higgsfield returned no request ID. It is sent again with the same request key.");
    return;
  }

  json current;
  bool halted = false, cancelled = false;
  try {
    auto guard = engine.serialise();
    current = adapters::currentJob(engine, jobID, job);
    halted = current.contains("haltedAt") && !current["haltedAt"].is_null();
    cancelled = fields::isTrue(current, "cancelRequested");
    const json* submitted = fields::member(current, "submittedAt");
    updateRender(engine, jobID,
                 {{"status", halted ? "halted" : cancelled ? "cancel_requested" : "queued"},
                  {"promptId", *requestID},
                  {"submittedAt", submitted && !submitted->is_null() ? *submitted : json(engine.now())},
                  {"communicationErrors", 0},
                  {"nextCheckAt", 0},
                  {"message", submittedMessage(current)}});
  } catch (...) {
    interrupted(std::current_exception());
    return;
  }
  if (!halted && !cancelled) return;

  // Accepted after the user stopped the job: it is cancelled at Higgsfield at once. The
  // cancellation goes to Higgsfield whatever the user's render targets are now.
  current["promptId"] = *requestID;
  current["serverID"] = NativeHiggsfield::serverID;
  NativeRenderConfiguration higgsfieldOnly;
  higgsfieldOnly.higgsfieldEnabled = true;
  const std::string outcome = deleteRemote(engine, current, higgsfieldOnly, transport, stop);
  json written = {{"message", "Late submission acknowledged; " + outcome}};
  if (halted) written["haltCancellation"] = outcome;
  auto guard = engine.serialise();
  written["cancellationSentAt"] = engine.now();
  updateRender(engine, jobID, written);
}

bool tickHiggsfield(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                    const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                    std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  if (!id) return false;
  try {
    const std::optional<std::string> key = transport.credentials(NativeHiggsfield::account);
    const auto requestID = fields::text(job, "promptId");
    if (!requestID) {
      const json* saved = fields::member(job, "higgsfieldRequest");
      const json* body = saved ? fields::member(*saved, "body") : nullptr;
      const auto path = saved ? fields::text(*saved, "path") : std::nullopt;
      if (path && body && body->is_object()) {
        sendHiggsfield(engine, *id, job, key, *path, *body, transport, stop);
        return false;
      }
      updateRender(engine, *id,
                   {{"status", "submission_unknown"},
                    {"message",
                     "The Higgsfield request was not saved. Check your Higgsfield console; Vellumbright will not "
                     "resubmit."}});
      return false;
    }

    adapters::sendDueCancellation(engine, *id, job, configuration, transport, stop, "Higgsfield");
    json current;

    const auto [body, status] = transport.fetch(
        apiRequest("GET", "/requests/" + platform::Http::encodePathSegment(*requestID) + "/status", key, nullptr, 60),
        stop);
    if (!success(status)) {
      retryRender(engine, *id, job,
                  "Reconnecting to Higgsfield request " + *requestID + ": HTTP " + std::to_string(status) + ".");
      return false;
    }

    json checked;
    std::string video;
    {
      auto guard = engine.serialise();
      current = adapters::currentJob(engine, *id, job);
      if (!isActive(current) || stop.stop_requested()) return false;
      const NativeHiggsfield::Status reply = NativeHiggsfield::status(objectOf(body));
      checked = adapters::checkFields(engine, reply.status);
      const json* since = fields::member(current, "runningSince");
      if (reply.status == "running" && (!since || since->is_null())) checked["runningSince"] = engine.now();
      const bool cancelRequested = fields::isTrue(current, "cancelRequested");

      json written = checked;
      if (reply.status == "failed" || reply.status == "cancelled") {
        written["status"] = reply.status;
        written["message"] = reply.error.empty() ? "Higgsfield cancelled the request; it was not charged." : reply.error;
      } else if (reply.status == "completed" && reply.video) {
        if (!cancelRequested) {
          video = *reply.video;
        } else {
          written["status"] = "cancelled";
          written["message"] = "Higgsfield finished before cancellation. Download and attachment were cancelled.";
        }
      } else if (reply.status == "running") {
        written["status"] = cancelRequested ? "cancel_requested" : "running";
        written["message"] = "Rendering on Higgsfield.";
      } else {
        written["status"] = cancelRequested ? "cancel_requested" : reply.status;
        written["message"] = "Queued on Higgsfield.";
      }
      if (video.empty()) {
        updateRender(engine, *id, written);
        return false;
      }
    }
    return handOverCompletedRender(engine, current, server, *requestID, checked, transport,
                                   adapters::videoDownload(video), stop);
  } catch (...) {
    adapters::retryQuietly(engine, *id, job, "Reconnecting to Higgsfield: " + failureDescription(std::current_exception()));
    return false;
  }
}

}  // namespace vb

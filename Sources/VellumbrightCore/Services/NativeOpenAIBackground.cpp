#include "VellumbrightCore/Services/NativeOpenAIBackground.hpp"

#include <cmath>
#include <set>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb::NativeScriptModels {

namespace {

constexpr double watchLimit = 1800;  // seconds a call watches one job
constexpr int passLimit = 360;
constexpr double pollWait = 5;
constexpr int failureLimit = 5;  // consecutive failed checks survived
constexpr double stalledQueue = 1800;

const std::set<std::string> knownStatuses = {"queued", "in_progress", "completed", "failed", "cancelled", "incomplete"};

bool active(const Document& response) {
  auto status = fields::text(response, "status");
  return status && (*status == "queued" || *status == "in_progress");
}

bool cancellation(const std::exception& error) {
  if (dynamic_cast<const platform::TaskCancelled*>(&error)) return true;
  auto transport = dynamic_cast<const platform::HttpTransportError*>(&error);
  return transport && transport->cancelled;
}

void stopIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::TaskCancelled();
}

struct Job {
  const NativeScriptSettings& settings;
  const std::string& apiKey;
  std::string responseID;

  std::string responseURL(const std::string& suffix = "") const {
    return NativeScriptEndpoints::join(settings.endpoints.openAI, "v1/responses/" + pathSegment(responseID) + suffix);
  }

  platform::HttpRequest statusCheck() const {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = responseURL();
    request.headers = {{"Authorization", "Bearer " + apiKey}};
    request.idleTimeout = 60;
    request.timeout = 0;
    request.background = true;
    return request;
  }

  platform::HttpRequest cancel() const {
    auto request = post(responseURL("/cancel"), Document::object(), {{"Authorization", "Bearer " + apiKey}});
    request.background = true;
    return request;
  }
};

Document submissionBody(const NativeScriptRequest& request, const NativeScriptSettings& settings) {
  Document content = Document::array();
  for (const auto& part : request.input) {
    if (part.kind == NativeScriptInput::Kind::text) {
      content.push_back({{"type", "input_text"}, {"text", part.text}});
    } else {
      content.push_back({{"type", "input_image"},
                         {"image_url", "data:" + part.mime + ";base64," + base64(part.data)},
                         {"detail", "high"}});
    }
  }
  return {
      {"model", settings.model},
      {"store", true},
      {"background", true},
      {"instructions", request.instructions},
      {"input", Document::array({{{"role", "user"}, {"content", content}}})},
      {"text", {{"format", {{"type", "json_schema"}, {"name", request.name}, {"strict", true}, {"schema", request.schema}}}}},
      {"max_output_tokens", request.maxOutputTokens},
  };
}

std::string elapsedText(const std::string& status, double seconds) {
  std::string shown = status;
  for (auto& c : shown)
    if (c == '_') c = ' ';
  long long whole = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
  return shown + " · " + std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s elapsed";
}

}  // namespace

std::string openAI(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                   const std::optional<std::string>& resumeID, const Credentials& credentials, const Send& send,
                   const Submitted& submitted, const Progress& progress, const Wait& wait, std::stop_token stop,
                   const Clocks& clocks) {
  const std::string apiKey = key("openai", credentials);
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };

  Document latest;
  if (resumeID) {
    latest = {{"id", *resumeID}, {"status", "in_progress"}};
  } else {
    auto submission = post(NativeScriptEndpoints::join(settings.endpoints.openAI, "v1/responses"),
                           submissionBody(request, settings), {{"Authorization", "Bearer " + apiKey}});
    submission.background = true;
    Document reply = parseObject(send(submission));
    auto id = fields::text(reply, "id");
    if (!id) throw NativeFailure("OpenAI did not return a response ID for the background job.");
    if (submitted) submitted(*id);
    latest = std::move(reply);
  }

  Job job{settings, apiKey, fields::text(latest, "id").value_or("")};
  const double start = clocks.uptime();
  int passes = 0;
  int failures = 0;

  while (active(latest)) {
    stopIfCancelled(stop);
    const std::string status = *fields::text(latest, "status");
    const double elapsed = clocks.uptime() - start;
    if (elapsed >= watchLimit || passes == passLimit) {
      throw NativeScriptResponsePending(
          job.responseID, status == "queued"
                              ? "The provider still has this request queued after 30 minutes; it has not started generating."
                              : "The model has not finished within 30 minutes.");
    }
    report(elapsedText(status, elapsed));
    wait(pollWait);

    Document next;
    int nextFailures = 0;
    try {
      stopIfCancelled(stop);
      Document reply = parseObject(send(job.statusCheck()));
      auto id = fields::text(reply, "id");
      auto replyStatus = fields::text(reply, "status");
      if (!id || *id != job.responseID || !replyStatus || !knownStatuses.count(*replyStatus))
        throw NativeFailure("The model returned an invalid status response.");
      next = std::move(reply);
    } catch (const std::exception& error) {
      // A refused check (the job is gone, the key no longer works) will not get better by asking
      // again; busy and rate-limited replies and lost connections may.
      auto refused = dynamic_cast<const NativeProviderError*>(&error);
      if (refused && refused->status >= 400 && refused->status <= 499 && refused->status != 408 && refused->status != 429)
        throw;
      if (cancellation(error)) throw platform::TaskCancelled();
      stopIfCancelled(stop);
      if (failures >= failureLimit)
        throw NativeScriptResponsePending(job.responseID,
                                          std::string("Could not check the model response after 6 attempts: ") + error.what());
      nextFailures = failures + 1;
      report("reconnecting · attempt " + std::to_string(nextFailures) + "/6");
      wait(nextFailures * pollWait);
      next = latest;
    }

    // A resumed job the provider has kept queued for half an hour is released, so the work can
    // be submitted afresh instead of waiting behind a stuck queue.
    if (resumeID && fields::text(next, "status") == "queued" && next.contains("created_at") &&
        next["created_at"].is_number() && clocks.now() - next["created_at"].get<double>() >= stalledQueue) {
      report("releasing stalled provider queue request");
      try {
        Document reply = parseObject(send(job.cancel()));
        auto id = fields::text(reply, "id");
        auto replyStatus = fields::text(reply, "status");
        if (!id || *id != job.responseID || !replyStatus || (*replyStatus != "cancelled" && *replyStatus != "completed"))
          throw NativeFailure("The provider has not confirmed cancellation.");
        next = std::move(reply);
      } catch (const std::exception& error) {
        if (cancellation(error)) throw platform::TaskCancelled();
        throw NativeScriptResponsePending(job.responseID,
                                          std::string("Could not safely release the stalled provider request: ") + error.what());
      }
    }

    latest = std::move(next);
    failures = nextFailures;
    ++passes;
  }

  auto status = fields::text(latest, "status");
  if (resumeID && status == "cancelled") {
    stopIfCancelled(stop);
    report("retrying saved work after confirmed cancellation");
    return openAI(request, settings, std::nullopt, credentials, send, submitted, progress, wait, stop, clocks);
  }
  const Document error = latest.contains("error") && latest["error"].is_object() ? latest["error"] : Document::object();
  if (status == "failed" && fields::text(error, "code") == "server_error")
    throw NativeScriptServerFailure(fields::text(error, "message").value_or("The model’s server had an error."));
  if (status == "completed") return outputText(latest);
  std::string reason = "No completed result";
  if (auto message = fields::text(error, "message")) {
    reason = *message;
  } else if (latest.contains("incomplete_details") && latest["incomplete_details"].is_object()) {
    if (auto incomplete = fields::text(latest["incomplete_details"], "reason")) reason = *incomplete;
  }
  throw NativeFailure("Generation did not complete (" + status.value_or("unknown") + "): " + reason);
}

}  // namespace vb::NativeScriptModels

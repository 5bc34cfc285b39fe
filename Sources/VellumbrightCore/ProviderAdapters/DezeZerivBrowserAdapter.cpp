#include "VellumbrightCore/ProviderAdapters/DezeZerivBrowserAdapter.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr const char* seedance = "Seedance 2.5 (browser)";

bool present(const json& job, const char* key) {
  const json* value = fields::member(job, key);
  return value && !value->is_null();
}

// The stored map of uploaded files; entries that are not text are left out, and a map of
// another type reads as empty.
std::map<std::string, std::string> uploadMap(const json& job) {
  std::map<std::string, std::string> uploads;
  const json* stored = fields::member(job, "omniBrowserUploads");
  if (!stored || !stored->is_object()) return uploads;
  for (const auto& [file, address] : stored->items())
    if (address.is_string()) uploads.emplace(file, address.get<std::string>());
  return uploads;
}

json uploadDocument(const std::map<std::string, std::string>& uploads) {
  json document = json::object();
  for (const auto& [file, address] : uploads) document[file] = address;
  return document;
}

std::optional<json> storedJob(NativeEngine& engine, const std::string& id) {
  auto found = queueJobs(engine, {{"_id", id}});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Whether the submission must not go on: the task was stopped, the engine is closing, or the job
// is gone, no longer active or cancelled (a cancelled job is recorded as such). Call it holding
// the engine's lock; throws the store's errors.
bool stopped(NativeEngine& engine, const std::string& id, std::stop_token stop) {
  if (stop.stop_requested() || engine.closing()) return true;
  const std::optional<json> current = storedJob(engine, id);
  if (!current || !isActive(*current)) return true;
  if (!fields::isTrue(*current, "cancelRequested")) return false;
  updateRender(engine, id, {{"status", "cancelled"}, {"message", "Cancelled before submission to DezeZeriv."}});
  return true;
}

// One input file stored with the site, its address kept in the job's map at once.
std::string uploadOnce(NativeEngine& engine, const std::string& id, std::map<std::string, std::string>& uploads,
                       const std::string& file, const std::string& data, const std::string& type,
                       const NativeRenderTransport& transport, std::stop_token stop) {
  const std::string address = NativeDezeZerivBrowser::upload(
      data, type, [&] { return transport.omniBrowserToken(stop); }, dezeZerivSend(transport.fetch, stop));
  uploads[file] = address;
  auto guard = engine.serialise();
  updateRender(engine, id, {{"omniBrowserUploads", uploadDocument(uploads)}});
  return address;
}

// What the site answered to the submission, recorded on the job.
void recordAnswer(NativeEngine& engine, const std::string& id, const std::string& requestID, const json& answer) {
  auto guard = engine.serialise();
  const bool acknowledged = fields::textIs(answer, "requestId", requestID) && !answer.contains("error");
  if (!acknowledged) {
    updateRender(engine, id,
                 {{"status", "submission_unknown"},
                  {"message", "DezeZeriv did not acknowledge request " + requestID +
                                  ". Check Studio before rendering again; Vellumbright will not resubmit it."}});
    return;
  }
  const std::optional<json> current = storedJob(engine, id);
  if (!current || !isActive(*current)) return;
  double charged = 0;
  if (const json* limits = fields::member(answer, "rateLimit")) charged = fields::number(*limits, "charged").value_or(0);
  updateRender(engine, id,
               {{"status", fields::isTrue(*current, "cancelRequested") ? "cancel_requested" : "queued"},
                {"omniCredits", charged},
                {"message", std::string("Submitted to DezeZeriv Studio · ") + seedance + "."}});
}

}  // namespace

bool dezeZerivTemporary(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const platform::HttpTransportError&) {
    return true;
  } catch (const NativeProviderError& error) {
    return error.status == 429 || error.status >= 500;
  } catch (...) {
  }
  return false;
}

platform::HttpSend dezeZerivSend(const NativeRenderTransport::Fetch& fetch, std::stop_token stop) {
  return [fetch, stop](const platform::HttpRequest& request) {
    auto [body, status] = fetch(request, stop);
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.url = request.url;
    return response;
  };
}

bool deferDezeZerivBrowserSubmission(NativeEngine& engine, const std::string& id, const NativeRenderServer& server) {
  auto guard = engine.serialise();
  const double now = engine.now();
  const std::optional<double> next = NativeRenderQueue::omniBrowserNextSubmission(queueJobs(engine, json::object()), now);
  if (!next) return false;
  const auto seconds = static_cast<long long>(std::ceil(*next - now));
  updateRender(engine, id,
               {{"serverID", server.id},
                {"clientRef", id},
                {"status", "waiting"},
                {"nextCheckAt", *next},
                {"message", std::string(seedance) + ": waiting " + std::to_string(seconds) +
                                " seconds before the next render (one-minute submission limit)."}});
  return true;
}

void submitDezeZerivBrowser(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                            const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  const auto chapter = fields::text(job, "chapter");
  const json* plan = fields::member(job, "plan");
  if (!id || !chapter || !plan || !plan->is_object()) return;
  // A job with a request id may already be rendering: it is never submitted again.
  if (job.contains("promptId")) return;
  std::map<std::string, std::string> uploads = uploadMap(job);

  std::string requestID;
  platform::HttpRequest submission;
  try {
    {
      auto guard = engine.serialise();
      if (stopped(engine, *id, stop)) return;
      if (deferDezeZerivBrowserSubmission(engine, *id, server)) return;
    }

    const std::string token = transport.omniBrowserToken(stop);
    NativeMeterContext context;
    context.chapterID = *chapter;
    context.takeID = fields::text(*plan, "take");
    context.runID = fields::text(*plan, "runID");
    context.step = NativeCostStep::video;
    spendCheck(NativeDezeZerivBrowser::request("/send-to-workflow", token, json{{"agentSlug", "seedance-2-5"}}),
               context);

    {
      auto guard = engine.serialise();
      updateRender(engine, *id,
                   {{"serverID", server.id},
                    {"clientRef", *id},
                    {"status", "submitting"},
                    {"message", "Uploading Seedance image references to DezeZeriv Studio."}});
    }

    const std::vector<json> pictures = NativeDezeZerivBrowser::images(*plan);
    for (const json& picture : pictures) {
      {
        auto guard = engine.serialise();
        if (stopped(engine, *id, stop)) return;
      }
      const auto file = fields::text(picture, "file");
      if (!file) throw NativeFailure("Seedance uploads do not match the render plan.");
      if (uploads.contains(*file)) continue;
      const std::string bytes = readMediaFile(mediaURL(engine, *chapter, *file), *file);
      const NativeDezeZerivPicture prepared = NativeDezeZeriv::uploadable(bytes);
      uploadOnce(engine, *id, uploads, *file, prepared.data, prepared.type, transport, stop);
    }

    std::optional<std::string> audio;
    const auto clip = fields::text(*plan, "sourceClip");
    if (fields::isTrue(*plan, "useAudio") && clip) {
      {
        auto guard = engine.serialise();
        if (stopped(engine, *id, stop)) return;
      }
      if (const auto kept = uploads.find(*clip); kept != uploads.end()) {
        audio = kept->second;
      } else {
        const double seconds = static_cast<double>(fields::integral(*plan, "billedSeconds").value_or(5));
        const std::string wav = takeAudioWav(mediaURL(engine, *chapter, *clip), seconds);
        audio = uploadOnce(engine, *id, uploads, *clip, wav, "audio/wav", transport, stop);
      }
    }

    requestID = platform::Text::lowercased(engine.uuid());
    std::vector<std::string> addresses;
    for (const json& picture : pictures) {
      const auto file = fields::text(picture, "file");
      if (!file) continue;
      if (const auto found = uploads.find(*file); found != uploads.end()) addresses.push_back(found->second);
    }
    const std::string token2 = transport.omniBrowserToken(stop);
    submission = NativeDezeZerivBrowser::submission(*plan, addresses, audio, token2, requestID);
    submission.singleAttempt = true;

    // The last checks and the stored request id are one step of the engine: no other
    // submission can pass the spacing check for the same minute, and the id is stored before
    // anything leaves.
    auto guard = engine.serialise();
    if (stopped(engine, *id, stop)) return;
    if (deferDezeZerivBrowserSubmission(engine, *id, server)) return;
    updateRender(engine, *id,
                 {{"promptId", requestID},
                  {"status", "submitting"},
                  {"submittedAt", engine.now()},
                  {"nextCheckAt", 0},
                  {"message", "Submitting Seedance 2.5 to DezeZeriv Studio once."}});
  } catch (...) {
    const auto failure = std::current_exception();
    const std::string description = failureDescription(failure);
    if (dezeZerivTemporary(failure)) {
      retryRender(engine, *id, job, "Reconnecting to DezeZeriv Studio: " + description);
    } else {
      auto guard = engine.serialise();
      updateRender(engine, *id, {{"status", "failed"}, {"message", description}});
    }
    return;
  }

  // Sent once: whatever happens to the answer, the request is looked up by its id, never sent
  // again.
  try {
    const json answer = NativeDezeZerivBrowser::perform(submission, dezeZerivSend(transport.fetch, stop));
    recordAnswer(engine, *id, requestID, answer);
  } catch (...) {
    const std::string message = "Checking whether DezeZeriv accepted request " + requestID +
                                ". The submission will not be repeated. " +
                                failureDescription(std::current_exception());
    try {
      auto guard = engine.serialise();
      updateRender(engine, *id, {{"status", "reconnecting"}, {"message", message}});
    } catch (...) {
      // The job holds its request id: it must stay in flight to be looked up, never fail.
      retryRender(engine, *id, job, message);
    }
  }
}

bool tickDezeZerivBrowser(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                          const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  if (!id) return false;
  const auto requestID = fields::text(job, "promptId");
  if (!requestID) {
    submitDezeZerivBrowser(engine, job, server, transport, stop);
    return false;
  }

  try {
    const std::string token = transport.omniBrowserToken(stop);
    const json generation = NativeDezeZerivBrowser::status(*requestID, token, dezeZerivSend(transport.fetch, stop));

    json current;
    json checked;
    std::string video;
    {
      auto guard = engine.serialise();
      std::optional<json> found = storedJob(engine, *id);
      if (!found || !isActive(*found) || stop.stop_requested()) return false;
      current = std::move(*found);
      const bool cancelled = fields::isTrue(current, "cancelRequested");
      const std::string state = NativeDezeZeriv::status(generation);
      checked = adapters::checkFields(engine, state);
      if (const auto credits = fields::number(generation, "credits_charged")) checked["omniCredits"] = *credits;
      const NativeDezeZerivResult result = NativeDezeZeriv::result(generation);

      json written = checked;
      if (state == "completed" && result.url) {
        if (!cancelled) {
          video = *result.url;
        } else {
          written["status"] = "cancelled";
          written["message"] = "DezeZeriv finished; download and attachment were cancelled.";
        }
      } else if (state == "failed" || state == "cancelled") {
        written["status"] = cancelled ? std::string("cancelled") : state;
        written["message"] = result.error;
      } else {
        written["status"] = cancelled ? std::string("cancel_requested")
                            : state == "completed" ? std::string("reconnecting")
                                                   : state;
        if (cancelled) written["message"] = "DezeZeriv cannot cancel a started render; its result will not be attached.";
        else written["message"] = fields::text(generation, "progressMessage").value_or("Rendering on DezeZeriv Studio.");
        if (state == "running" && !present(current, "runningSince")) written["runningSince"] = engine.now();
      }
      if (video.empty()) {
        updateRender(engine, *id, written);
        return false;
      }
    }
    return handOverCompletedRender(engine, current, server, *requestID, checked, transport,
                                   adapters::videoDownload(video), stop);
  } catch (...) {
    retryRender(engine, *id, job, "Reconnecting to DezeZeriv Studio: " + failureDescription(std::current_exception()));
    return false;
  }
}

}  // namespace vb

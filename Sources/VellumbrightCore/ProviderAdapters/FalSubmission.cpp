#include "VellumbrightCore/ProviderAdapters/FalSubmission.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/FalAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/ProviderAdapters/TakeMedia.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

const char* const invalidAddress = "Invalid fal address.";
const char* const preparationFailed = "Preparing the take for fal failed before anything was submitted: ";
const char* const notConfirmed =
    " fal can’t confirm whether the take was accepted, so it is not sent again; check your fal dashboard, then "
    "render the take again if needed.";
const int pictureLimitMB = 30;
const int videoLimitMB = 50;

// Thrown inside the preparation when the task was told to stop or the engine is closing.
struct Stopped {};

// Reads the take's files one at a time, in plan order, into data addresses.
class Preparation {
 public:
  explicit Preparation(const SubmissionFrame& frame) : frame_(frame) {}

  std::string picture(const std::string& name) const {
    checkStopping();
    return inlineMedia(frame_.mediaFile(name), name, pictureLimitMB);
  }
  std::string audio(const std::string& clip, double seconds) const {
    checkStopping();
    const std::string wav = takeAudioWav(frame_.mediaFile(clip), seconds);
    std::string address = "data:audio/wav;base64,";
    platform::Crypto::appendBase64(address, wav);
    return address;
  }
  std::string video(const std::string& path) const {
    checkStopping();
    return inlineMedia(frame_.stageVideo(path), "stage.mp4", videoLimitMB);
  }

 private:
  void checkStopping() const {
    if (frame_.stopping()) throw Stopped{};
  }
  const SubmissionFrame& frame_;
};

// A picture-to-video take sends its opening picture and, with it, its closing one; nothing else.
NativeFal::Media prepare(const SubmissionFrame& frame, const NativeHiggsfieldModel& model, bool references) {
  const Preparation files(frame);
  return adapters::takeMedia(frame.plan(), model, references, true,
                             {[&](const std::string& name) { return files.picture(name); },
                              [&](const std::string& clip, double seconds) { return files.audio(clip, seconds); },
                              [&](const std::string& path) { return files.video(path); }});
}

// fal's answer to an accepted request: where its status, result and cancellation live. fal's own
// addresses are kept as given (the status checks hold them to fal's host); the defaults are built
// from the request id, encoded so that it stays one path segment.
json requestAddresses(const json& answer, const std::string& path, const std::string& requestID) {
  const std::string base = NativeFal::queueRoot(path) + "/requests/" + platform::Http::encodePathSegment(requestID);
  return {{"statusURL", fields::text(answer, "status_url").value_or(base + "/status")},
          {"responseURL", fields::text(answer, "response_url").value_or(base)},
          {"cancelURL", fields::text(answer, "cancel_url").value_or(base + "/cancel")}};
}

}  // namespace

void submitFal(NativeEngine& engine, const json& job, const NativeRenderServer& server,
               const NativeRenderTransport& transport, std::stop_token stop) {
  const std::optional<SubmissionFrame> frame = SubmissionFrame::of(engine, job, stop);
  if (!frame) return;
  const json& plan = frame->plan();
  const std::string& id = frame->id();

  const std::optional<NativeHiggsfieldModel> model = NativeFal::model(fields::text(plan, "model"));
  if (!model) {
    frame->fail("This render’s fal model is no longer available. Render the take again.");
    return;
  }

  // Nothing leaves the computer before the gate has allowed the render.
  std::optional<std::string> key;
  bool references = false;
  try {
    key = transport.credentials(NativeFal::account);
    const std::string authorization = NativeFal::authorization(key);
    references = NativeFal::usesReferences(plan) && model->referencePath.has_value();
    const std::string& path = references ? *model->referencePath : model->imagePath;
    frame->gate(providerPost(NativeFal::base, path, invalidAddress, authorization, json::object(), 60));
  } catch (...) {
    if (frame->stopping()) return;
    frame->fail(failureDescription(std::current_exception()));
    return;
  }
  frame->write({{"serverID", server.id}, {"message", "Preparing the take’s pictures and audio for fal."}});

  NativeFal::Submission request;
  {
    NativeFal::Media media;
    try {
      media = prepare(*frame, *model, references);
    } catch (const Stopped&) {
      return;
    } catch (...) {
      // A preparation stopped with the engine leaves the job for the next start.
      if (frame->stopping()) return;
      frame->fail(preparationFailed + failureDescription(std::current_exception()));
      return;
    }
    try {
      request = NativeFal::submission(plan, std::move(media));
    } catch (...) {
      frame->fail(failureDescription(std::current_exception()));
      return;
    }
  }  // the data addresses now live in the body alone

  const bool marked = frame->markSubmitting(
      {{"status", "submitting"}, {"clientRef", id}, {"message", "Submitting to fal once."}});
  if (!marked) return;

  // From here on a request may have reached fal: no failure sends it again.
  const auto unknown = [&](const std::string& message) {
    frame->write({{"status", "submission_unknown"}, {"message", message}});
  };
  std::string reply;
  long status = 0;
  try {
    platform::HttpRequest post = providerPost(NativeFal::base, request.path, invalidAddress,
                                              NativeFal::authorization(key), request.body, 180);
    post.singleAttempt = true;
    request.body = json();
    std::tie(reply, status) = transport.fetch(post, stop);
  } catch (...) {
    unknown("The answer from fal was lost (" + failureDescription(std::current_exception()) + ")." + notConfirmed);
    return;
  }

  if (status < 200 || status > 299) {
    const std::string text = "fal returned HTTP " + std::to_string(status) + adapters::replyReason(status, reply) + ".";
    if (status == 402 || status == 403)
      frame->fail(text + " Add credit to your fal account (or check the key), then render the take again.");
    else if (status == 429 || status >= 500)
      unknown(text + notConfirmed);
    else
      frame->fail(text);
    return;
  }

  json answer = json::parse(reply, nullptr, false);
  if (!answer.is_object()) answer = json::object();
  const std::optional<std::string> requestID = fields::text(answer, "request_id");
  if (!requestID) {
    unknown("fal accepted the take but returned no request ID. Check your fal dashboard; Vellumbright will not resubmit.");
    return;
  }
  const json addresses = requestAddresses(answer, request.path, *requestID);

  json current;
  bool halted = false, cancelled = false;
  {
    auto guard = engine.serialise();
    current = adapters::currentJob(engine, id, job);
    halted = current.contains("haltedAt") && !current["haltedAt"].is_null();
    cancelled = fields::isTrue(current, "cancelRequested");
    const json* submitted = fields::member(current, "submittedAt");
    updateRender(engine, id,
                 {{"status", halted ? "halted" : cancelled ? "cancel_requested" : "queued"},
                  {"promptId", *requestID},
                  {"falRequest", addresses},
                  {"submittedAt", submitted && !submitted->is_null() ? *submitted : json(engine.now())},
                  {"communicationErrors", 0},
                  {"nextCheckAt", 0},
                  {"message", "Submitted to fal · " + model->name + " " + fields::text(plan, "resolution").value_or("") + "."}});
  }
  if (!halted && !cancelled) return;

  // Accepted after the user stopped the job: it is cancelled at fal at once, whatever the user's
  // render targets are now.
  current["promptId"] = *requestID;
  current["falRequest"] = addresses;
  NativeRenderConfiguration falOnly;
  falOnly.falEnabled = true;
  falOnly.falMaxJobs = NativeFal::defaultMaxJobs;
  falOnly.falRenderEnabled = true;
  const std::string outcome = deleteRemote(engine, current, falOnly, transport, stop);
  json written = {{"message", "Late submission acknowledged; " + outcome}};
  if (halted) written["haltCancellation"] = outcome;
  auto guard = engine.serialise();
  written["cancellationSentAt"] = engine.now();
  updateRender(engine, id, written);
}

}  // namespace vb

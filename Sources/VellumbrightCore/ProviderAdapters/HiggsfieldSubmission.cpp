#include "VellumbrightCore/ProviderAdapters/HiggsfieldSubmission.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/HiggsfieldAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/ProviderAdapters/TakeMedia.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const invalidAddress = "Invalid Higgsfield address.";
const char* const uploadFailed = "Uploading to Higgsfield failed before anything was submitted: ";

// Thrown inside the upload stage when the task was told to stop or the engine is closing.
struct Stopped {};

// Uploads the take's files one after another, each once the one before it has its address.
class Uploads {
 public:
  Uploads(const SubmissionFrame& frame, const std::optional<std::string>& key, const NativeRenderTransport& transport)
      : frame_(frame), key_(key), transport_(transport) {}

  // A picture named in the plan, from the chapter's media folder.
  std::string picture(const std::string& name) const {
    const fs::path file = frame_.mediaFile(name);
    const std::optional<std::string> type = NativeHiggsfield::contentType(name);
    if (!type)
      throw NativeFailure("Higgsfield accepts JPEG, PNG, WebP or GIF pictures and MP4 video; " + name + " is neither.");
    return send(readMediaFile(file, name), *type);
  }

  // The take's audio clip as WAV data lasting `seconds`.
  std::string audio(const std::string& clip, double seconds) const {
    const fs::path file = frame_.mediaFile(clip);
    return send(takeAudioWav(file, seconds), "audio/wav");
  }

  // The take's stage preview.
  std::string video(const std::string& path) const {
    const fs::path file = frame_.stageVideo(path);
    return send(readMediaFile(file, file.filename().string()), *NativeHiggsfield::contentType("stage.mp4"));
  }

 private:
  std::string send(const std::string& data, const std::string& type) const {
    // No new outside work once the engine is stopping.
    if (frame_.stopping()) throw Stopped{};
    return uploadHiggsfield(frame_.engine(), data, type, key_, transport_, frame_.stop());
  }

  const SubmissionFrame& frame_;
  const std::optional<std::string>& key_;
  const NativeRenderTransport& transport_;
};

NativeHiggsfield::Media upload(const SubmissionFrame& frame, const NativeHiggsfieldModel& model, bool references,
                               const Uploads& uploads) {
  // Kling takes no closing picture.
  const bool closingPicture = model.id.rfind("kling", 0) != 0;
  return adapters::takeMedia(frame.plan(), model, references, closingPicture,
                             {[&](const std::string& name) { return uploads.picture(name); },
                              [&](const std::string& clip, double seconds) { return uploads.audio(clip, seconds); },
                              [&](const std::string& path) { return uploads.video(path); }});
}

// Higgsfield's price for the request in US dollars, or null. Never fails: a missing estimate
// does not hold the render back.
json estimate(const SubmissionFrame& frame, const std::string& path, const json& body,
              const std::optional<std::string>& key, const NativeRenderTransport& transport) {
  if (frame.stopping()) return nullptr;
  try {
    const platform::HttpRequest request =
        providerPost(NativeHiggsfield::base, "/estimate" + path, invalidAddress, NativeHiggsfield::authorization(key),
                     body, 30);
    const auto [reply, status] = transport.fetch(request, frame.stop());
    if (status < 200 || status > 299) return nullptr;
    const json parsed = json::parse(reply, nullptr, false);
    const json* usd = parsed.is_object() ? fields::member(parsed, "usd") : nullptr;
    return usd && usd->is_number() ? *usd : json(nullptr);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void submitHiggsfield(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                      const NativeRenderTransport& transport, std::stop_token stop) {
  const std::optional<SubmissionFrame> frame = SubmissionFrame::of(engine, job, stop);
  if (!frame) return;
  const json& plan = frame->plan();

  const std::optional<NativeHiggsfieldModel> model = NativeHiggsfield::model(fields::text(plan, "model"));
  if (!model) {
    frame->fail("This render’s Higgsfield model is no longer available. Render the take again.");
    return;
  }
  const std::optional<std::string> key = transport.credentials(NativeHiggsfield::account);
  const bool references = NativeHiggsfield::usesReferences(plan, *model);

  // Nothing leaves the computer before the gate has allowed the render.
  try {
    const std::string authorization = NativeHiggsfield::authorization(key);
    const std::string& path = references ? *model->referencePath : model->imagePath;
    frame->gate(providerPost(NativeHiggsfield::base, path, invalidAddress, authorization, json::object(), 60));
  } catch (...) {
    if (frame->stopping()) return;
    frame->fail(failureDescription(std::current_exception()));
    return;
  }
  frame->write({{"serverID", server.id}, {"message", "Uploading the take’s pictures and audio to Higgsfield."}});

  NativeHiggsfield::Media media;
  try {
    media = upload(*frame, *model, references, Uploads(*frame, key, transport));
  } catch (...) {
    // A submission stopped with the engine leaves the job for the next start.
    if (frame->stopping()) return;
    frame->fail(uploadFailed + failureDescription(std::current_exception()));
    return;
  }

  NativeHiggsfield::Submission request;
  try {
    request = NativeHiggsfield::submission(plan, media);
  } catch (...) {
    frame->fail(failureDescription(std::current_exception()));
    return;
  }
  // Saved as it goes out, so a later send repeats exactly this request.
  const bool whole = request.path.rfind('/', 0) == 0 || request.path.rfind("https://", 0) == 0;
  const std::string path = whole ? request.path : "/" + request.path;

  const json cost = estimate(*frame, path, request.body, key, transport);

  const bool marked = frame->markSubmitting({{"status", "submitting"},
                                             {"clientRef", frame->id()},
                                             {"higgsfieldRequest", {{"path", path}, {"body", request.body}}},
                                             {"costUSD", cost},
                                             {"message", "Submitting to Higgsfield once; the request key is saved for recovery."}});
  if (!marked) return;
  sendHiggsfield(engine, frame->id(), job, key, path, request.body, transport, stop);
}

}  // namespace vb

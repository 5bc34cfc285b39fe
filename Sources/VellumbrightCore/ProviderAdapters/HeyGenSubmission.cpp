#include "VellumbrightCore/ProviderAdapters/HeyGenSubmission.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/HeyGenAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

const char* const uploadFailed = "Uploading to HeyGen failed before anything was submitted: ";

// Thrown inside the uploads when the task was told to stop or the engine is closing.
struct Stopped {};

// Uploads the take's files one after another, each once the one before it has its asset id.
class Uploads {
 public:
  Uploads(const SubmissionFrame& frame, const std::optional<std::string>& key, const NativeRenderTransport& transport)
      : frame_(frame), key_(key), transport_(transport) {}

  std::string picture(const std::string& name) const {
    checkStopping();
    return uploadHeyGen(frame_.mediaFile(name), name, key_, transport_, frame_.stop());
  }
  std::string audio(const std::string& clip, double seconds) const {
    checkStopping();
    const std::string wav = takeAudioWav(frame_.mediaFile(clip), seconds);
    checkStopping();
    return uploadHeyGenData(wav, "take.wav", "audio/wav", key_, transport_, frame_.stop());
  }
  std::string video(const std::string& path) const {
    checkStopping();
    return uploadHeyGen(frame_.stageVideo(path), "stage.mp4", key_, transport_, frame_.stop());
  }

 private:
  void checkStopping() const {
    if (frame_.stopping()) throw Stopped{};
  }
  const SubmissionFrame& frame_;
  const std::optional<std::string>& key_;
  const NativeRenderTransport& transport_;
};

NativeHeyGen::Media upload(const json& plan, const std::string& mode, const Uploads& uploads) {
  NativeHeyGen::Media media;
  if (mode == "reference_to_video") {
    for (const json& entry : fields::objectsOf(plan, "references"))
      media.references.push_back(uploads.picture(fields::text(entry, "file").value_or("")));
    const json* keyframe = fields::member(plan, "keyframe");
    if (keyframe && keyframe->is_object())
      if (auto name = fields::text(*keyframe, "file")) media.keyframe = uploads.picture(*name);
    if (fields::isTrue(plan, "useAudio"))
      if (auto clip = fields::text(plan, "sourceClip")) {
        const auto billed = fields::integer(plan, "billedSeconds");
        const double seconds = billed ? static_cast<double>(*billed)
                                      : NativeHeyGen::billedSeconds(fields::number(plan, "duration").value_or(0));
        media.audio = uploads.audio(*clip, seconds);
      }
    if (auto video = fields::text(plan, "video")) media.video = uploads.video(*video);
  } else if (mode == "image_to_video") {
    const std::optional<json> opening = NativeHiggsfield::firstFrame(plan);
    if (opening)
      if (auto name = fields::text(*opening, "file")) media.keyframe = uploads.picture(*name);
  }
  return media;
}

}  // namespace

void submitHeyGen(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop) {
  const std::optional<SubmissionFrame> frame = SubmissionFrame::of(engine, job, stop);
  if (!frame) return;
  const json& plan = frame->plan();

  const std::optional<std::string> key = transport.credentials(NativeHeyGen::account);

  // Nothing leaves the computer before the gate has allowed the render.
  try {
    const std::string apiKey = NativeHeyGen::apiKey(key);
    platform::HttpRequest paid;
    paid.method = "POST";
    paid.url = NativeHeyGen::address("/v3/models/videos");
    paid.headers.emplace_back("x-api-key", apiKey);
    paid.headers.emplace_back("Accept", "application/json");
    paid.headers.emplace_back("Content-Type", "application/json");
    paid.body = "{}";
    paid.timeout = 60;
    frame->gate(paid);
  } catch (...) {
    if (frame->stopping()) return;
    frame->fail(failureDescription(std::current_exception()));
    return;
  }
  frame->write({{"serverID", server.id}, {"message", "Uploading the take’s pictures and audio to HeyGen."}});

  const std::optional<std::string> planned = fields::text(plan, "mode");
  const std::string mode = planned ? *planned : NativeHeyGen::mode(plan);
  NativeHeyGen::Media media;
  try {
    media = upload(plan, mode, Uploads(*frame, key, transport));
  } catch (const Stopped&) {
    return;
  } catch (...) {
    // Uploads stopped with the engine leave the job for the next start.
    if (frame->stopping()) return;
    frame->fail(uploadFailed + failureDescription(std::current_exception()));
    return;
  }

  json body;
  try {
    body = NativeHeyGen::submission(plan, media);
  } catch (...) {
    frame->fail(failureDescription(std::current_exception()));
    return;
  }

  const bool marked = frame->markSubmitting({{"status", "submitting"},
                                             {"clientRef", frame->id()},
                                             {"heygenRequest", body},
                                             {"message", "Submitting to HeyGen once; the request key is saved for recovery."}});
  if (!marked) return;
  sendHeyGen(engine, frame->id(), job, key, body, transport, stop);
}

}  // namespace vb

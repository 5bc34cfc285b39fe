#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Image.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

std::string feature(const NativeImageModel& model) { return "Rendering with " + model.label; }

void report(const NativeImageCalls::Progress& progress, const std::string& text) {
  if (progress) progress(text);
}

std::string submittedMessage(const std::string& providerName) {
  return "Submitted to " + providerName + ". Do not duplicate while the outcome is unknown.";
}

}  // namespace

std::string NativeImageCalls::progressText(const NativeKeyframeRun& run, const NativeImageModel& model) {
  const std::string label = run.renderLabel ? *run.renderLabel
                                            : "an opening keyframe for take " + std::to_string(run.takeNumber);
  return "Rendering " + label + " with " + model.label + "\u2026";
}

std::string NativeKeyframes::normalizedPNG(std::string_view bytes, const Canvas& canvas) {
  const auto header = platform::Image::header(bytes);
  if (!header || static_cast<std::int64_t>(header->width) * header->height > platform::Image::maxPixels) {
    throw NativeFailure("Provider returned unsupported image data.");
  }
  if (header->format == "png" && header->width == canvas.width && header->height == canvas.height) {
    return std::string(bytes);
  }
  try {
    return platform::Image::stretchedPNG(bytes, static_cast<int>(canvas.width), static_cast<int>(canvas.height));
  } catch (const platform::ImageError& error) {
    switch (error.kind) {
      case platform::ImageError::Kind::unreadable:
        throw NativeFailure("Provider returned unsupported image data.");
      case platform::ImageError::Kind::prepare:
        throw NativeFailure("Could not prepare the keyframe image.");
      case platform::ImageError::Kind::encode:
        break;
    }
    throw NativeFailure("Could not encode the keyframe image.");
  }
}

NativeKeyframes::ImageResult renderKeyframeImage(NativeEngine& engine, NativeKeyframeRun& run,
                                                 const NativeImageModel& model, const std::string& quality,
                                                 const std::optional<std::string>& key,
                                                 const NativeImageCalls::Send& send,
                                                 const NativeImageCalls::Progress& progress,
                                                 const NativeImageCalls::Options& options) {
  if (!key) {
    if (model.provider == NativeDezeZeriv::provider) throw NativeDezeZeriv::missing(feature(model));
    throw NativeFailure(NativeProviderKey::missingMessage(model.provider, feature(model)));
  }
  if (model.provider == NativeDezeZeriv::provider) {
    return renderDezeZerivImage(engine, run, model, quality, key, send, progress, options);
  }
  const NativeKeyframes::ImageRequest request =
      NativeKeyframes::imageRequest(model, quality, run.prompt, run.references, *key, run.canvas, options.request);
  report(progress, NativeImageCalls::progressText(run, model));
  updateKeyframeJob(engine, run.jobID, NativeImageJobs::submitting, submittedMessage(model.providerName()),
                    Document{{"prompt", request.prompt}, {"model", model.id}});
  run.uncertain = true;
  std::string body;
  try {
    body = send(request.request);
  } catch (const NativeProviderError&) {
    // The provider answered: nothing was made, so nothing was charged without an answer.
    run.uncertain = false;
    throw;
  }
  run.uncertain = false;
  const std::string image = NativeKeyframes::imageBytes(model.provider, body);
  return {NativeKeyframes::normalizedPNG(image, run.canvas), request.prompt, request.references};
}

NativeKeyframes::ImageResult renderDezeZerivImage(NativeEngine& engine, NativeKeyframeRun& run,
                                                  const NativeImageModel& model, const std::string& quality,
                                                  const std::optional<std::string>& stored,
                                                  const NativeImageCalls::Send& send,
                                                  const NativeImageCalls::Progress& progress,
                                                  const NativeImageCalls::Options& options) {
  // The client's exchanges go through `send` too. The paid step is the tool call that confirms
  // the generation: once it has been handed over, a lost answer may have been charged.
  const NativeDezeZerivImageClient::Fetch fetch =
      [&](const platform::HttpRequest& request) -> std::pair<std::string, long> {
    if (request.body.find("confirm_generation") != std::string::npos) run.uncertain = true;
    try {
      return {send(request), 200};
    } catch (const NativeProviderError& error) {
      const Document body{{"error", {{"code", error.code.value_or("")}, {"message", error.detail.value_or("")}}}};
      return {body.dump(), error.status};
    }
  };
  const std::string token = options.dezeZeriv.accessToken(stored, feature(model), fetch);
  report(progress, NativeImageCalls::progressText(run, model));
  updateKeyframeJob(engine, run.jobID, NativeImageJobs::submitting, submittedMessage("DezeZeriv"),
                    Document{{"prompt", run.prompt}, {"model", model.id}});
  // Off until the client hands the paid confirmation over; from then on every failure keeps it on.
  run.uncertain = false;
  NativeDezeZerivImage image;
  try {
    image = options.dezeZeriv.image(model.id, quality, run.prompt, run.references, run.canvas.width,
                                    run.canvas.height, token, fetch, progress, options.dezeZerivPollDelay);
  } catch (const std::exception& error) {
    // A generation still rendering after the wait may yet be charged.
    if (std::string_view(error.what()).find("still rendering") != std::string_view::npos) run.uncertain = true;
    throw;
  }
  run.uncertain = false;
  return {options.dezeZeriv.filled(image.bytes, run.canvas.width, run.canvas.height), image.prompt, image.submitted};
}

}  // namespace vb

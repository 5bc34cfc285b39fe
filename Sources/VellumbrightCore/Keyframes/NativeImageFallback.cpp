#include "VellumbrightCore/Keyframes/NativeImageFallback.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb::NativeImageFallback {

std::optional<NativeImageModel> standIn(const NativeImageModel& primary, const std::string& name,
                                        const NativePG13::Credentials& credentials) {
  std::optional<NativeImageModel> model = NativeImageModel::named(name);
  if (model && (model->id == primary.id || !NativePG13::savedKey(credentials, model->provider))) model.reset();
  return model;
}

void missingKey(const NativeImageModel& primary, const std::string& feature) {
  if (primary.provider == NativeDezeZeriv::provider) throw NativeDezeZeriv::missing(feature);
  throw NativeFailure(NativeProviderKey::missingMessage(primary.provider, feature));
}

Render render(NativeEngine& engine, NativeKeyframeRun& run, const NativeImageModel& primary, const std::string& quality,
              const std::optional<std::string>& primaryKey, const std::optional<NativeImageModel>& standIn,
              const std::string& standInQuality, const NativePG13::Credentials& credentials,
              const NativeImageCalls::Send& send, const NativeImageCalls::Progress& progress,
              const NativeImageCalls::Options& image, const NativePG13::Options& pg13) {
  std::string switchFor;  // why the primary model did not draw
  if (primaryKey) {
    try {
      return {primaryWithSafetyRetry(engine, run, primary, quality, primaryKey, credentials, send, progress, image, pg13),
              primary, quality, std::nullopt};
    } catch (const NativeProviderError& error) {
      if (!standIn || run.uncertain) throw;
      switchFor = error.errorDescription();
    } catch (const NativePG13Failure& failure) {
      // A failed rewrite drew nothing; the stand-in gets the prompt as it stands.
      if (!standIn || run.uncertain) throw;
      switchFor = failure.message;
    }
  } else {
    const NativeProviderError noKey(401, std::string("missing_key"), "No " + primary.providerName() + " key is saved.");
    if (!standIn) throw noKey;
    switchFor = noKey.errorDescription();
  }

  Document fallback{{"requestedModel", primary.id},
                    {"model", standIn->id},
                    {"quality", standInQuality},
                    {"originalError", switchFor},
                    {"retriedAt", platform::Clock::iso8601(engine.now())}};
  if (progress) progress(primary.label + " failed; trying " + standIn->label + "\u2026");
  NativeKeyframes::ImageResult result =
      renderKeyframeImage(engine, run, *standIn, standInQuality, NativePG13::savedKey(credentials, standIn->provider),
                          send, progress, image);
  return {std::move(result), *standIn, standInQuality, std::move(fallback)};
}

}  // namespace vb::NativeImageFallback

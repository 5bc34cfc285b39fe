#include "VellumbrightCore/Cast/CastImageRendering.hpp"

#include <limits>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeImageFallback.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

namespace {

std::optional<std::string> keyOf(const NativeCastServices& services, const std::string& provider) {
  return NativePG13::savedKey(services.credentials, provider);
}

void report(const NativeImageCalls::Progress& progress, const std::string& text) {
  if (progress) progress(text);
}

// The provider failure behind an error: the error itself, or the provider's answer that made a
// PG-13 rewrite fail. Null for every other error.
std::optional<NativeProviderError> providerFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeProviderError& failure) {
    return failure;
  } catch (const NativePG13Failure& failure) {
    if (failure.underlying) return providerFailure(failure.underlying);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string describeSheetFailure(const std::exception_ptr& error, const std::string& fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeProviderError& failure) {
    return failure.errorDescription();
  } catch (const NativeFailure& failure) {
    return failure.message;
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return fallback;
}

Document submittedReference(std::size_t position, const NativeKeyframes::Reference& reference) {
  return {{"input", static_cast<std::int64_t>(position) + 1},
          {"id", reference.id ? Document(*reference.id) : Document()},
          {"kind", reference.kind},
          {"name", reference.name}};
}

NativeCastRender renderCastImage(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                 const std::string& prompt, const std::vector<NativeKeyframes::Reference>& references,
                                 const NativeSheetRequest& request, const NativeCastServices& services) {
  const auto named = NativeImageModel::named(request.model);
  if (!named) throw NativeFailure("Choose a supported image model.");
  const NativeImageModel primary = *named;
  const std::optional<NativeImageModel> fallback =
      NativeImageFallback::standIn(primary, request.fallbackModel, services.credentials);
  if (!keyOf(services, primary.provider) && !fallback) {
    NativeImageFallback::missingKey(primary, "Rendering sheets with " + primary.label);
  }

  // The list is cut before any file is read, so at most nine pictures are held at once.
  std::vector<NativeKeyframes::Reference> prepared = NativeKeyframes::imageReferences(primary.id, references);
  for (NativeKeyframes::Reference& reference : prepared) {
    const std::filesystem::path file = mediaURL(engine, chapterID, reference.file.value_or(""));
    std::string bytes = keyframeFiles::readAtMost(file, std::numeric_limits<std::size_t>::max());
    const auto type = NativeKeyframes::imageType(bytes);
    if (!type) throw NativeFailure("Style images must be PNG, JPEG or WebP files.");
    reference.bytes = std::move(bytes);
    reference.mime = *type;
  }

  const std::string jobID = NativeImageJobs::createSheetJob(engine, chapterID, title);
  NativeKeyframeRun run;
  run.jobID = jobID;
  run.takeNumber = 0;
  run.prompt = prompt;
  run.pg13 = request.pg13;
  run.textModel = platform::Text::trimmed(request.textModel);
  run.references = std::move(prepared);
  run.canvas = {1536, 1024};
  run.renderLabel = title;
  try {
    Document extra = Document::object();
    std::optional<NativeKeyframes::ImageResult> result;
    NativeImageModel used = primary;
    std::string quality = request.quality;
    std::exception_ptr primaryFailure;
    try {
      const std::optional<std::string> key = keyOf(services, primary.provider);
      if (!key) {
        throw NativeProviderError(401, std::string("missing_key"), "No " + primary.providerName() + " key is saved.");
      }
      result = primaryWithSafetyRetry(engine, run, primary, request.quality, key, services.credentials, services.send,
                                      services.progress, services.image, services.pg13);
    } catch (...) {
      primaryFailure = std::current_exception();
      if (!fallback || !providerFailure(primaryFailure)) throw;
    }

    if (!result) {
      extra["requestedModel"] = primary.id;
      extra["imageFallback"] = {{"requestedModel", primary.id},
                                {"model", fallback->id},
                                {"quality", request.fallbackQuality},
                                {"originalError", providerFailure(primaryFailure)->errorDescription()},
                                {"retriedAt", platform::Clock::iso8601(engine.now())}};
      report(services.progress, primary.label + " failed; trying " + fallback->label + "\u2026");
      used = *fallback;
      quality = request.fallbackQuality;
      result = renderKeyframeImage(engine, run, *fallback, request.fallbackQuality,
                                   keyOf(services, fallback->provider), services.send, services.progress,
                                   services.image);
    }

    if (run.safetyRetry) extra["safetyRetry"] = *run.safetyRetry;
    if (run.adaptation) extra["pg13Adaptation"] = *run.adaptation;
    Document submitted = Document::array();
    for (std::size_t i = 0; i < result->submitted.size(); ++i) {
      submitted.push_back(submittedReference(i, result->submitted[i]));
    }
    extra["submittedReferences"] = std::move(submitted);
    updateKeyframeJob(engine, jobID, NativeImageJobs::completed, title + " rendered.");
    return {std::move(result->png), std::move(result->prompt), used.id, quality, std::move(extra)};
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    updateKeyframeJob(engine, jobID, run.uncertain ? NativeImageJobs::needsAttention : NativeImageJobs::failed,
                      describeSheetFailure(error, "The sheet could not be rendered."));
    throw;
  }
}

}  // namespace vb

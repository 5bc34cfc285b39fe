#pragma once
// A second image model standing in for the first: which model may stand in, the failure when
// neither can draw, and the render that turns to the stand-in when the first model fails before
// anything may have been charged. Keyframes and storyboards draw this way; cast sheets choose
// their stand-in the same way.
#include <optional>
#include <string>

#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"

namespace vb {

class NativeEngine;

namespace NativeImageFallback {

// The model named `name`, to stand in for `primary`; none for no such model, the primary
// itself, or a model whose provider has no saved key.
std::optional<NativeImageModel> standIn(const NativeImageModel& primary, const std::string& name,
                                        const NativePG13::Credentials& credentials);

// Fails as the primary's provider key missing for `feature` ("Generating keyframes with ..."):
// DezeZeriv's sign-in request, else the key sentence of the provider.
[[noreturn]] void missingKey(const NativeImageModel& primary, const std::string& feature);

// What drew the picture, and how.
struct Render {
  NativeKeyframes::ImageResult result;
  NativeImageModel used;  // the primary, or the stand-in
  std::string quality;    // the quality `used` drew at
  // With the stand-in: "requestedModel", "model", "quality", "originalError" (why the primary
  // did not draw) and "retriedAt".
  std::optional<Document> fallback;
};

// Draws with `primary` at `quality` (a refusal answered with one PG-13 rewrite), unless it has no
// `primaryKey`. A provider failure or a failed rewrite turns to `standIn` at `standInQuality`
// (its key read then) while nothing may have been charged; any other failure, or any failure
// without a stand-in, is thrown.
Render render(NativeEngine& engine, NativeKeyframeRun& run, const NativeImageModel& primary, const std::string& quality,
              const std::optional<std::string>& primaryKey, const std::optional<NativeImageModel>& standIn,
              const std::string& standInQuality, const NativePG13::Credentials& credentials,
              const NativeImageCalls::Send& send, const NativeImageCalls::Progress& progress,
              const NativeImageCalls::Options& image, const NativePG13::Options& pg13);

}  // namespace NativeImageFallback

}  // namespace vb

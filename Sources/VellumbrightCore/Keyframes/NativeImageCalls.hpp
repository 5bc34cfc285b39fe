#pragma once
// One finished image prompt sent to one image model, once, and its answer fitted to the canvas:
// the road every keyframe, storyboard, cast sheet and stage test image takes to its picture.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // the run record holds documents by value

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivImages.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The working record of one image run. The caller makes it and hands it over for each call,
// which may change it in place.
struct NativeKeyframeRun {
  std::string jobID;
  std::int64_t takeNumber = 0;
  std::string prompt;
  bool pg13 = false;        // the prompt must be, or has been, rewritten to PG-13
  std::string textModel;    // the language model of the PG-13 rewrite
  std::vector<NativeKeyframes::Reference> references;  // in the order the prompt numbers them
  NativeKeyframes::Canvas canvas;
  std::optional<std::string> renderLabel;  // "an opening keyframe for take N" when none
  std::optional<Document> adaptation;      // the last PG-13 rewrite
  std::optional<Document> safetyRetry;     // why the prompt was rewritten after a refusal
  // On while a paid request may have been charged without its answer having come back.
  bool uncertain = false;
  // The chapter's "ollamaUrl", "ollamaModel" and "ollamaContext", for a PG-13 rewrite on Ollama;
  // empty without a chapter (the defaults then stand).
  Document scriptSettings = Document::object();
};

namespace NativeImageCalls {

// Sends one request and returns the reply body; an error status throws NativeProviderError.
using Send = std::function<std::string(const platform::HttpRequest&)>;
using Progress = std::function<void(const std::string&)>;

struct Options {
  NativeKeyframes::ImageRequestOptions request;
  NativeDezeZerivImageClient dezeZeriv = NativeDezeZerivImageClient::standard();
  double dezeZerivPollDelay = 5;
};

// "Rendering <label> with <model label>…".
std::string progressText(const NativeKeyframeRun& run, const NativeImageModel& model);

}  // namespace NativeImageCalls

namespace NativeKeyframes {

// PNG bytes of exactly the canvas size. A PNG of that size comes back byte for byte, without
// decoding a pixel; anything else is stretched to fill the canvas and encoded as PNG. Pictures
// over the image library's pixel cap are refused from their header.
std::string normalizedPNG(std::string_view bytes, const Canvas& canvas);

}  // namespace NativeKeyframes

// One image of `model` for the run. Without a key nothing is sent. The request is sent once;
// the run's `uncertain` tells the caller after a failure whether it may have been charged.
NativeKeyframes::ImageResult renderKeyframeImage(NativeEngine& engine, NativeKeyframeRun& run,
                                                 const NativeImageModel& model, const std::string& quality,
                                                 const std::optional<std::string>& key,
                                                 const NativeImageCalls::Send& send,
                                                 const NativeImageCalls::Progress& progress,
                                                 const NativeImageCalls::Options& options = {});

// The DezeZeriv road of `renderKeyframeImage`; `stored` is the stored sign-in.
NativeKeyframes::ImageResult renderDezeZerivImage(NativeEngine& engine, NativeKeyframeRun& run,
                                                  const NativeImageModel& model, const std::string& quality,
                                                  const std::optional<std::string>& stored,
                                                  const NativeImageCalls::Send& send,
                                                  const NativeImageCalls::Progress& progress,
                                                  const NativeImageCalls::Options& options = {});

}  // namespace vb

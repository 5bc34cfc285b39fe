#pragma once
// The stage test bench's test keyframe: one keyframe of a take painted by an image model from
// the picture of its 3-D render (the Stage still), with the keyframe machinery, an optional
// prompt the art director writes from the still, and one PG-13 retry after a refusal. Nothing
// is written to the library: the caller keeps the picture and records its cost.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

struct StageTestImageRequest {
  std::string chapterID;
  std::string takeID;
  std::string model;
  std::string quality;
  std::string notes;
  bool pg13 = false;  // rewrite to PG-13 before the first render
  std::string textModel;
  std::optional<std::filesystem::path> still;
  std::optional<std::map<std::string, std::string>> legend;  // figure name to colour
  bool portrait = false;
  bool writePrompt = false;
  bool closing = false;
};

struct StageTestImageCalls {
  NativePG13::Credentials credentials;
  NativeImageCalls::Send send;  // the image and PG-13 calls
  // The art director's send; the script models' default send when none.
  std::optional<NativeScriptModels::Send> scriptSend;
  NativeImageCalls::Progress progress;
  NativeImageCalls::Options image;
  NativePG13::Options pg13;
};

struct StageTestImage {
  std::string png;
  std::string prompt;  // as sent to the image model
  // Why the prompt was rewritten after a refusal, when it was.
  std::optional<Document> safetyRetry;
};

StageTestImage stageTestImage(NativeEngine& engine, const StageTestImageRequest& request,
                              const StageTestImageCalls& calls);

// "Test keyframe": one image, and with `writePrompt` the art director's pass over the take.
NativeCostEstimate estimateStageTestImage(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                          const std::string& model, const std::string& quality, bool writePrompt);

// "Keyframes from 3D scenes for N takes": N images and the art director's passes.
NativeCostEstimate estimateStageKeyframes(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, const std::string& model,
                                          const std::string& quality);

}  // namespace vb

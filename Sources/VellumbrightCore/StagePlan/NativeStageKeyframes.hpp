#pragma once
// What keyframe generation takes from stage planning: the aspect of a keyframe version, and
// the image prompt a language model writes from a take's stage blockout.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

// "16:9" or "9:16": the version's "aspect" when it is one of the two, else "9:16" for a positive
// "width" smaller than its "height", else "16:9" (also without a version).
std::string stageAspect(const Document* version);

// The stage keyframe prompt: chapter, take, references, blockout PNG, legend (figure name to
// colour), notes, portrait, closing, and the key lookup and HTTP send of the language model
// that writes it (the script models' default send when empty).
struct NativeStageKeyframePrompt {
  const Document& chapter;
  const Document& take;
  const std::vector<NativeKeyframes::Reference>& references;
  const std::string& blockout;
  const std::map<std::string, std::string>& legend;
  const std::string& notes;
  bool portrait = false;
  bool closing = false;
  NativeScriptModels::Credentials credentials = {};
  NativeScriptModels::Send send = {};
};
using NativeStagePromptWriter = std::function<std::string(const NativeStageKeyframePrompt& request)>;

// The standard writer: the art director on the chapter's script model.
std::string writeStageKeyframePrompt(const NativeStageKeyframePrompt& request);

}  // namespace vb

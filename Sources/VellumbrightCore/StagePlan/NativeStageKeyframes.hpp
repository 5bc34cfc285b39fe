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

namespace vb {

// "16:9" or "9:16": the version's "aspect" when it is one of the two, else "9:16" for a positive
// "width" smaller than its "height", else "16:9" (also without a version).
std::string stageAspect(const Document* version);

// The stage keyframe prompt: chapter, take, references, blockout PNG, legend (figure name to
// colour), notes, portrait, closing. The studio's language-model client writes it.
struct NativeStageKeyframePrompt {
  const Document& chapter;
  const Document& take;
  const std::vector<NativeKeyframes::Reference>& references;
  const std::string& blockout;
  const std::map<std::string, std::string>& legend;
  const std::string& notes;
  bool portrait = false;
  bool closing = false;
};
using NativeStagePromptWriter = std::function<std::string(const NativeStageKeyframePrompt& request)>;

// The standard writer; it fails with a clear message until the stage prompt writer is part of
// this version.
std::string writeStageKeyframePrompt(const NativeStageKeyframePrompt& request);

}  // namespace vb

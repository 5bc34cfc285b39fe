#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

std::string stageAspect(const Document* version) {
  if (!version || !version->is_object()) return "16:9";
  const auto aspect = fields::text(*version, "aspect");
  if (aspect == "16:9" || aspect == "9:16") return *aspect;
  const auto width = fields::number(*version, "width");
  const auto height = fields::number(*version, "height");
  if (width && height && *width > 0 && *width < *height) return "9:16";
  return "16:9";
}

std::string writeStageKeyframePrompt(const NativeStageKeyframePrompt&) {
  throw NativeFailure("Writing keyframe prompts from the 3D scene is not available in this version of Vellumbright.");
}

}  // namespace vb

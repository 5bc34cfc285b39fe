#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/StagePlan/StageArtDirector.hpp"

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

std::string writeStageKeyframePrompt(const NativeStageKeyframePrompt& request) {
  StagePlanCalls calls;
  calls.credentials = request.credentials;
  if (request.send) calls.send = request.send;
  return writeStageKeyframePrompt(request, calls);
}

}  // namespace vb

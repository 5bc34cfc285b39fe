#include "VellumbrightCore/Cast/SubjectLinks.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

bool keyframeStale(const Document& take, const Document& frames) {
  if (!take.is_object()) return false;
  auto change = take.find("subjectChange");
  if (change == take.end() || !change->is_object()) return false;

  const Document* opening = NativeKeyframes::selectedFrame(take, frames);
  const auto openingID = opening ? fields::textView(*opening, "id") : std::nullopt;
  if (!openingID) return true;
  if (fields::textView(*change, "keyframeId") == openingID) return true;
  const Document* closing = NativeScenes::endFrame(take, frames);
  const auto closingID = closing ? fields::textView(*closing, "id") : std::nullopt;
  if (!closingID) return false;
  return fields::textView(*change, "endKeyframeId") == closingID;
}

}  // namespace vb

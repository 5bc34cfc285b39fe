#include "VellumbrightCore/Cast/SubjectLinks.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"

namespace vb {
namespace {

std::optional<std::string_view> text(const Document* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto found = object->find(key);
  if (found == object->end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace

bool keyframeStale(const Document& take, const Document& frames) {
  if (!take.is_object()) return false;
  auto change = take.find("subjectChange");
  if (change == take.end() || !change->is_object()) return false;

  const auto openingID = text(NativeKeyframes::selectedFrame(take, frames), "id");
  if (!openingID) return true;
  if (text(&*change, "keyframeId") == openingID) return true;
  const auto closingID = text(NativeScenes::endFrame(take, frames), "id");
  if (!closingID) return false;
  return text(&*change, "endKeyframeId") == closingID;
}

}  // namespace vb

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Image.hpp"
#include "Platform/Text.hpp"

namespace vb {
namespace {

// A view into the document, which the caller keeps alive.
std::optional<std::string_view> text(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace

const Document* NativeKeyframes::selectedFrame(const Document& take, const Document& frames) {
  if (!frames.is_array()) return nullptr;
  const auto takeID = text(take, "id");
  // Entries that are not records belong to no take.
  auto isCandidate = [&](const Document& frame) { return frame.is_object() && text(frame, "shotId") == takeID; };

  if (take.is_object()) {
    if (auto chosen = take.find("keyframeId"); chosen != take.end()) {
      // A null (or any other non-text) marks a take that explicitly has no opening keyframe.
      if (!chosen->is_string()) return nullptr;
      const auto& wanted = chosen->get_ref<const std::string&>();
      for (const Document& frame : frames) {
        if (isCandidate(frame) && text(frame, "id") == wanted) return &frame;
      }
      return nullptr;
    }
  }
  const Document* newest = nullptr;
  for (const Document& frame : frames) {
    if (isCandidate(frame) && text(frame, "position") != "end") newest = &frame;
  }
  return newest;
}

std::string NativeKeyframes::name(const Document& value) {
  return value.is_string() ? name(std::string_view(value.get_ref<const std::string&>())) : std::string();
}

std::string NativeKeyframes::name(std::string_view text) { return platform::Text::nameKey(text); }

std::optional<std::string> NativeKeyframes::imageType(std::string_view bytes) {
  const auto format = platform::Image::format(bytes);
  if (format == "png") return "image/png";
  if (format == "jpeg") return "image/jpeg";
  if (format == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace vb

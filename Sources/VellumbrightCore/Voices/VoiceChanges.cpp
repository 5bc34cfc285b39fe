#include "VellumbrightCore/Voices/VoiceChanges.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vb {
namespace {

const Document* member(const Document& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A view into the document, which the caller keeps alive.
std::optional<std::string_view> text(const Document& object, const char* key) {
  const Document* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

}  // namespace

bool newVoiceNeedsRender(const Document& chapter, const Document& take) {
  const Document* change = member(take, "voiceChange");
  if (!change || !change->is_object()) return false;
  const Document* renders = member(chapter, "renderJobs");
  if (!renders || !renders->is_array()) return true;
  const auto takeID = text(take, "id");
  for (const Document& render : *renders) {
    if (!render.is_object()) continue;
    const Document* stale = member(render, "staleAudio");
    const bool staleAudio = stale && stale->is_boolean() && stale->get<bool>();
    if (text(render, "shotId") == takeID && text(render, "status") == "completed" && text(render, "file") &&
        !staleAudio) {
      return false;
    }
  }
  return true;
}

}  // namespace vb

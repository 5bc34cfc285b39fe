#include "VellumbrightCore/Voices/VoiceChanges.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

bool newVoiceNeedsRender(const Document& chapter, const Document& take) {
  const Document* change = fields::member(take, "voiceChange");
  if (!change || !change->is_object()) return false;
  const Document* renders = fields::member(chapter, "renderJobs");
  if (!renders || !renders->is_array()) return true;
  const auto takeID = fields::textView(take, "id");
  for (const Document& render : *renders) {
    if (!render.is_object()) continue;
    const Document* stale = fields::member(render, "staleAudio");
    const bool staleAudio = stale && stale->is_boolean() && stale->get<bool>();
    if (fields::textView(render, "shotId") == takeID && fields::textView(render, "status") == "completed" && fields::textView(render, "file") &&
        !staleAudio) {
      return false;
    }
  }
  return true;
}

}  // namespace vb

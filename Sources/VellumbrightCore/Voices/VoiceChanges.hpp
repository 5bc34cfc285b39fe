#pragma once
// Kept voice changes of recorded takes.
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// Whether a take that plays a kept voice change still needs a render with its new voice: true
// when the take has a "voiceChange" record and no rendition of the chapter's "renderJobs" is a
// finished render of it made with that voice (same "shotId" as the take's "id", "status"
// "completed", a text "file", "staleAudio" not true). Never fails.
bool newVoiceNeedsRender(const Document& chapter, const Document& take);

}  // namespace vb

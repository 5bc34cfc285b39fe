#pragma once
// Who is present in a take without speaking, and the chapter's cast after a new script run.
#include <cstddef>
#include <optional>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Adds to each take's "silentCharacters" the characters its own words name as whole words (its
// title and text; unless `storyOnly`, also its visual direction, continuity and the story part
// of its video prompt), and the speaker of a first-person voice-over; removes a dialogue take's
// own speaker. The list is rewritten with the characters' exact names in cast order; names of
// no character are dropped. `indices` picks the takes (all of them when absent); positions
// outside `shots` are skipped. Never fails.
void addMentionedSilentCharacters(const Document& characters, Document& shots,
                                  const std::optional<std::vector<std::size_t>>& indices, bool storyOnly);

// Replaces the chapter's "characters" by `characters`, each keeping the voice
// ("elevenLabsVoiceId") of the present character with its name key, else an empty one, and
// renames the chapter's character pictures ("references" of kind "character") after the new
// entries with their name key, with the new descriptions. Never fails.
void reconcileCharacters(Document& chapter, const Document& characters);

}  // namespace vb::NativeScriptPlan

#pragma once
// Bringing one section's script breakdown into the chapter: which section each cue of the
// dialog track stands in, and the merge of a section's answer (scenes, cast, per-line direction,
// style) into the chapter document. Pure; nothing here fails.
#include <cstddef>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptMode {

// One section position per cue of `cues` (the stored cue list), in cue order: the first section
// from the previous cue's onwards whose words hold the cue's words, else the previous cue's.
std::vector<std::size_t> sectionOfCues(const Document& cues, const std::vector<std::string>& sections);

// Merges one section's answer into `chapter`: appends its scenes (one empty scene when it has
// none), adds new characters and objects and fills empty character fields, and writes speaker,
// scene, action, camera and sound on the cues at `cueIndexes` (ascending) that the answer names;
// the section's other cues get its last scene. A missing chapter style is set from the answer.
void apply(const Document& answer, Document& chapter, const std::vector<std::size_t>& cueIndexes);

}  // namespace vb::NativeScriptMode

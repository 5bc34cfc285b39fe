#pragma once
// The script's own direction for a stretch of a script chapter's dialog track: the cues a span
// overlaps, with their scene filled in, and the short text that travels with a take as its
// "scriptDirection". For a chapter made from a recording there is none. Pure; nothing fails.
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptMode {

// Copies of the cues that overlap `from`...`to` (seconds) by more than 0.05 s, in cue order,
// without "label" and, when the cue's scene is a stored scene, with its "scene" (heading),
// "environment", "look" and "ambience" filled in.
std::vector<Document> cues(const Document& chapter, double from, double to);

// The direction of a span: scene lines where the scene changes, then one line per cue; at most
// 3,000 characters; empty when no cue overlaps.
std::string takeDirection(const Document& chapter, double start, double end);

// Sets each take's "scriptDirection" to the direction of its span, or removes it when that is
// empty. Changes nothing unless the chapter is a script chapter.
void attachDirections(const Document& chapter, std::vector<Document>& takes);

}  // namespace vb::NativeScriptMode

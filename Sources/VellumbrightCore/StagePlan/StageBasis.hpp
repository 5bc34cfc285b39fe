#pragma once
// Takes that render from their published 3D preview instead of their keyframes, and takes that
// show a keyframe made from the preview and can go back to the one they had before (normally
// their storyboard keyframe). Both changes are read-modify-write cycles on the chapter document,
// saved against the revision they read.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The ids of the takes whose "renderBasis" is "stage".
std::set<std::string> stageBasisTakeIDs(NativeEngine& engine, const std::string& chapterID);
// The same, of a chapter document the caller has already loaded.
std::set<std::string> stageBasisTakeIDs(const Document& chapter);

// Puts the chosen takes on the stage (`stage`, only takes with a current preview) or back on
// their keyframes; render-locked takes never change. Returns the ids that changed, in take
// order; writes nothing when none did.
std::vector<std::string> setStageBasis(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<std::string>& takeIDs, bool stage);

// Whether the keyframe version was made from the take's stage preview: "fromStage" true, or
// "supportingImageName" exactly "<take id>.png".
bool isStageKeyframe(const Document& version, const std::string& takeID);

// For each chosen take whose selected version is a stage keyframe, the nearest earlier version
// of the take that is not one, by take id.
std::map<std::string, std::string> storyboardKeyframes(const Document& chapter, const std::set<std::string>& takeIDs);

// The chosen takes that show a stage keyframe and have an earlier one to go back to, in take order.
std::vector<std::string> stageKeyframeTakeIDs(NativeEngine& engine, const std::string& chapterID,
                                              const std::vector<std::string>& takeIDs);

// Selects that earlier keyframe again for the chosen takes that are locked neither for render
// nor for keyframes. Returns the ids that changed, in take order; writes nothing when none did.
std::vector<std::string> restoreStoryboardKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                    const std::vector<std::string>& takeIDs);

}  // namespace vb

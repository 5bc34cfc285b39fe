#pragma once
// How the user frames takes: for the whole chapter, one detected scene, or chosen takes. These
// operations only store the settings; the scene map combines them.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeScenes.hpp"

namespace vb {

class NativeEngine;

// The scene map of a stored chapter. Only reads.
NativeSceneMap sceneMap(NativeEngine& engine, const std::string& chapterID);

// The chapter's default frame mode and chaining; scene and take settings stay.
void setVellumbrights(NativeEngine& engine, const std::string& chapterID, NativeFrameMode mode, bool chain);

// Sets or (with none) clears one scene's frame mode and chaining. Fails with "Scene not found.
// Detect the chapter’s scenes again." for a scene id the chapter does not hold.
void setSceneFrames(NativeEngine& engine, const std::string& chapterID, const std::string& sceneID,
                    std::optional<NativeFrameMode> mode, std::optional<bool> chain);

// Sets or (with none) clears the frame mode of every take whose id is chosen; unknown ids are
// ignored.
void setTakeFrameMode(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                      std::optional<NativeFrameMode> mode);

}  // namespace vb

#pragma once
// What the stage app's planning and revision runs will cost before they start. Both scale the
// chapter's writing estimate per planning role; they record nothing and send nothing.
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;

// The input tokens counted for one picture sent with a camera request.
inline constexpr double stageViewTokens = 800;

// "3D scene planning": scenes for the whole chapter, placement and paths, camera, and pictures of
// the staged takes, as switched on. At most one line; none when no switch is on. Throws the
// chapter's load failure.
NativeCostEstimate estimateStagePlan(NativeEngine& engine, const std::string& chapterID,
                                     const std::vector<std::string>& takeIDs, bool detectScenes, bool placement,
                                     bool camera, bool views);

// "Revise 3D blocking" of the chosen takes. Throws the chapter's load failure.
NativeCostEstimate estimateStageRevision(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs);

}  // namespace vb

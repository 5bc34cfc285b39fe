#pragma once
// The production designer: a language model breaks a whole chapter's takes into scenes and
// designs a stage set for each, 60 takes a request, the last set of one request carried into the
// next as the open scene. Every answer goes through the set checks, so every take ends on exactly
// one set whatever the model says. Nothing is stored: the caller keeps the sets.
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb {

// Takes in one request of the production designer.
inline constexpr std::size_t stageDesignerTakes = 60;

// The chapter's sets in take order, split where the chapter's own scenes change. Fails with "This
// chapter has no takes yet." before any request, as loading the chapter fails, and as the
// request step fails (platform::TaskCancelled once `calls.stop` is requested).
std::vector<StageSet> planStageScenes(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude,
                                      const StagePlanCalls& calls);

}  // namespace vb

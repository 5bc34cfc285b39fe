#pragma once
// The stage director: a language model places and moves the cast of chosen takes, batch by batch
// of at most nine takes of one set. Every answer becomes a complete, checked blocking; each take
// starts where the take before it in its set ended, and walks are routed round the set pieces.
// Each finished batch goes to `saved` at once, so a long run survives a failure later on.
#include <map>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb {

// The blockings of the chosen takes (chapter order; unknown ids ignored) in batch order. The
// `existing` blockings seed where actors start and are never returned. Fails with "Choose takes to
// block." when no chosen id is a take of the chapter, before any request; as loading fails; as the
// request step fails; and with what `saved` throws. Batches handed to `saved` before a failure
// stay handed; the failing batch reaches nobody.
std::vector<StageBlocking> generateStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                                 const std::vector<std::string>& takeIDs,
                                                 const std::vector<StageSet>& scenes,
                                                 const std::map<std::string, StageBlocking>& existing,
                                                 const StageExclusions& exclude, const StagePlanCalls& calls,
                                                 const StageSaved& saved = {});

}  // namespace vb

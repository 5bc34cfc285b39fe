#pragma once
// The blocking reviser: a language model changes current blockings after a written instruction
// (seat her at the window, lower the camera), batch by batch of at most nine takes of one set,
// and revises the set when the instruction touches it. Every answer is checked like a fresh
// blocking; a take answered without a camera path keeps the one it had. The whole revision comes
// back at the end as one proposal; nothing is stored.
#include <map>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb {

// One revised blocking for each chosen take (chapter order; unknown ids ignored), and each set an
// answer changed, once, in its last form and in the order of the last changes. `current` holds
// the blockings as they are now. Fails with "Describe the change you want." for an instruction of
// white space alone, before the library is read; with "Choose takes to revise." when no chosen id
// is a take of the chapter, before any request; as loading fails; and as the request step fails,
// returning nothing of the batches done.
StageRevision reviseStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& takeIDs, const std::string& instruction,
                                  const std::vector<StageSet>& scenes,
                                  const std::map<std::string, StageBlocking>& current, const StageExclusions& exclude,
                                  const StagePlanCalls& calls);

}  // namespace vb

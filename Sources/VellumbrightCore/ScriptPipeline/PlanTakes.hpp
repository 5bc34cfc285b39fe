#pragma once
// Takes with their own identity, number, clip times and spoken text, made from a checked plan's
// word ranges.
#include <string>
#include <vector>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

namespace vb::NativeScriptPlan {

// One take entry per plan take, in plan order: the plan's take with a new lower-case `id`
// (from `newID`), `number` from 1, `start`/`end` on the recording (takes abut: each ends where
// the next one's first word starts; the first starts at 0, the last ends at `duration`), the
// words' `text`, `reviewed` false and `clipVersion` 0. A plan without a "shots" list gives none.
// A plan naming a word outside `words`, or a take that ends before it starts, is refused with
// NativeFailure.
std::vector<Document> materializeShots(const Document& plan, const std::vector<Word>& words, double duration,
                                       const platform::UuidFunction& newID = platform::Uuid::makeLower);

}  // namespace vb::NativeScriptPlan

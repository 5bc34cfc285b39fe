#pragma once
// How a take's subjects tie to its keyframes: whether its keyframes still show the subjects
// from before a subject swap.
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// `take` is a take of the chapter document; `frames` the chapter's keyframe versions (all of
// them, or those whose "shotId" is the take's id). A take without a "subjectChange" record is
// never stale. With one, it is stale while it has no opening keyframe, while its opening
// keyframe is the one recorded in "subjectChange", or while its closing keyframe is the one
// recorded there. A null in the record never equals a current id. Never fails.
bool keyframeStale(const Document& take, const Document& frames);

}  // namespace vb

#pragma once
// Which of a take's renders the studio shows, exports and counts as its video.
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// The take's primary render among the chapter's "renderJobs": of the completed renders with a
// text "file" whose "shotId" is the take's "id" (two missing ones count as equal), the one whose
// "id" is the take's "primaryRenderId" (likewise), else the last one; null when there is none.
// Points into `chapter`. Never fails.
const Document* primaryRender(const Document& chapter, const Document& take);

}  // namespace vb

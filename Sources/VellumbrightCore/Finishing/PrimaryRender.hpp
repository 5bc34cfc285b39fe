#pragma once
// Which of a take's renders the studio shows, exports and counts as its video.
#include <string_view>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// The take's primary render among the chapter's "renderJobs": of the completed renders with a
// text "file" whose "shotId" is the take's "id" (two missing ones count as equal), the one whose
// "id" is the take's "primaryRenderId" (likewise), else the last one; null when there is none.
// Points into `chapter`. Never fails.
const Document* primaryRender(const Document& chapter, const Document& take);

// The render the take with id `takeID` shows: the same choice, with the take found as the first
// entry of "shots" with that "id". A take that isn't there has no "primaryRenderId", so it
// picks a completed render without an "id" when there is one, else the last. Never fails.
const Document* shownRender(const Document& chapter, std::string_view takeID);

}  // namespace vb

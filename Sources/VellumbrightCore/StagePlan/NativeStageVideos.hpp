#pragma once
// Which takes of a render run render from their stage preview, and with which video.
#include <string>
#include <vector>

#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

class NativeEngine;

// The items with `stageVideo` and `stageLegend` taken from the chapter's stage previews for the
// takes that render from them (all when the run's `useStageVideo` is on, none when it is off,
// else the takes whose `renderBasis` is "stage"), and cleared for the others. Stage previews
// are not made yet, so an item that would get one is refused.
std::vector<NativeRenderItem> withStageVideos(NativeEngine& engine, const std::string& chapterID,
                                              std::vector<NativeRenderItem> items, const NativeRenderOptions& options);

}  // namespace vb

#pragma once
// Which takes of a render run render from their stage preview, and with which video.
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

class NativeEngine;

// The items in the same order, with `stageVideo` and `stageLegend` taken from the chapter's
// current stage previews for the chosen takes, and cleared for every other item. The chosen
// takes: all when the run's `useStageVideo` is on, none when it is off, else the takes whose
// render basis is the stage. With none chosen the previews are not read at all. `chapter`: the
// chapter document when the caller has just loaded it, so it is not loaded again here.
std::vector<NativeRenderItem> withStageVideos(NativeEngine& engine, const std::string& chapterID,
                                              std::vector<NativeRenderItem> items, const NativeRenderOptions& options,
                                              const Document* chapter = nullptr);

}  // namespace vb

#pragma once
// Turning the takes chosen in the render review into "waiting" render jobs, each with its own
// copy of the take's audio clip and its stored plan.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

// The options fitted to the render target: a hosted provider needs one of its own models (HeyGen
// has one), any other target renders without a cloud model. Throws NativeFailure.
NativeRenderOptions targetOptions(NativeRenderOptions options, const std::string& target);

// Plans every item's take and stores one "waiting" job per item, in item order, returning the
// new job ids. An empty `target` means the configuration's active one. Refuses the whole call,
// with one sentence and nothing changed, when any take cannot be rendered; holds the engine
// throughout, so no other caller can enqueue the same take meanwhile.
std::vector<std::string> enqueueRenders(NativeEngine& engine, const std::string& chapterID,
                                        const std::vector<NativeRenderItem>& items, const NativeRenderOptions& options,
                                        const std::string& target, const NativeRenderConfiguration& configuration,
                                        const std::optional<std::string>& runID = std::nullopt);

}  // namespace vb

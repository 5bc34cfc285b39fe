#pragma once
// The script run's scene step: the finished takes are grouped into scenes by the chapter's
// script model, with the detector's own lines passed on as the run's progress.
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

// Detects the run chapter's scenes and saves them. Fails as the detector fails ("This chapter
// has no takes yet." without takes), before the chapter's scenes change.
void runSceneDetection(ScriptRun& run);

}  // namespace vb

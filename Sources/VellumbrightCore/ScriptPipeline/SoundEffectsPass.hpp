#pragma once
// The last step of a script run, taken when the chapter asks for sound effects: the take tool
// that writes timed sound effects into each take's render prompt runs over every take.
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

// Whether the chapter's `importSoundEffects.enabled` is true.
bool addsSoundEffects(const Document& chapter);

// Adds sound effects to every take of the stored chapter (the tool saves the takes itself) and
// marks the run complete. Fails when another take tool holds one of the takes, with the tool's
// errors, or with "N of M takes have no sound effects yet (reason)." when takes were left
// unchanged; the takes the tool did change keep their sound effects.
void runSoundEffects(ScriptRun& run);

}  // namespace vb

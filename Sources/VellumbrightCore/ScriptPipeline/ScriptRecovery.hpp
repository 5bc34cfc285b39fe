#pragma once
// Recovery of script runs that a stop interrupted, run once when the studio opens a library.
namespace vb {

class NativeEngine;

// Never fails: a recovery that cannot finish leaves the runs as they were.
void recoverInterruptedScripts(NativeEngine& engine);

}  // namespace vb

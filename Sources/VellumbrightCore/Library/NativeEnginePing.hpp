#pragma once
// A call that does no work: it enters the engine's fair lock and leaves, so it returns only
// after everything that entered the engine before it has finished.
namespace vb {

class NativeEngine;

void ping(NativeEngine& engine);

}  // namespace vb

#include "VellumbrightCore/ScriptPipeline/ScriptRecovery.hpp"

namespace vb {

// Script runs record no run state in this version, so there is nothing to take up again yet.
void recoverInterruptedScripts(NativeEngine&) {}

}  // namespace vb

#pragma once
// The chapters whose script generation is running in this engine.
#include <set>
#include <string>

namespace vb {

// Engine state, reached with `engine.state<ScriptWork>()` while holding the engine's lock.
struct ScriptWork {
  std::set<std::string> chapters;
};

}  // namespace vb

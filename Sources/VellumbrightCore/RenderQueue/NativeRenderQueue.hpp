#pragma once
// Render queue helpers that need no engine state.
#include <functional>
#include <set>
#include <string>

namespace vb::NativeRenderQueue {

// Statuses after which a render job no longer runs.
inline const std::set<std::string, std::less<>> terminal{
    "completed", "failed", "error", "cancelled", "terminal_unknown", "submission_unknown", "halted"};

}  // namespace vb::NativeRenderQueue

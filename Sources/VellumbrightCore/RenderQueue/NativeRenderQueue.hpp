#pragma once
// Render queue helpers that need no engine state.
#include <functional>
#include <set>
#include <string>

namespace vb::NativeRenderQueue {

// Statuses after which a render job no longer runs.
inline const std::set<std::string, std::less<>> terminal{
    "completed", "failed", "error", "cancelled", "terminal_unknown", "submission_unknown", "halted"};

// Statuses the queue shows as failures.
inline const std::set<std::string, std::less<>> errors{"failed", "error", "submission_unknown", "terminal_unknown"};

}  // namespace vb::NativeRenderQueue

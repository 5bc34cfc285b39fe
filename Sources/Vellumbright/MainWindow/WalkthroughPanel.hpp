#pragma once
// The seven panels and windows a tour step can open.

namespace vb {

enum class WalkthroughPanel { keyframes, revision, render, timeline, costs, vast, queue };

}  // namespace vb

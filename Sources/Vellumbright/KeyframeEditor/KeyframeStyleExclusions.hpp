#pragma once
// The style references the user leaves out of keyframes: one text in the user defaults
// ("native.keyframe.excludedStyles"), one style id a line, shared by every chapter and every view
// that makes keyframes.
#include <string>
#include <vector>

namespace vb::KeyframeStyleExclusions {

inline constexpr const char* key = "native.keyframe.excludedStyles";

// The ids of a stored text, in order; empty lines are dropped and anything else on a line,
// spaces included, is part of its id. Never fails.
std::vector<std::string> decode(const std::string& text);

}  // namespace vb::KeyframeStyleExclusions

#pragma once
// The sound-effects block of a take's render prompt: what the video renderer is told to add
// beneath the take's performance, and the check of the timed cue lines a script model wrote
// for a take before they are saved.
#include <string>

namespace vb::NativeTakeSections {

// The line that opens a block and the one that closes it; a block is found and removed by them.
inline constexpr const char* soundBlockStart = "SOUND EFFECTS FOR THIS RENDER:";
inline constexpr const char* soundBlockEnd = "END SOUND EFFECTS FOR THIS RENDER";

// The block for a take of `duration` seconds, beginning with a blank line so it can be appended
// to a prompt. `wanted` (already trimmed) are the cues to hear; empty asks for the scene's own
// sources. `audio`: the render keeps the take's recorded dialogue.
std::string soundBlock(double duration, const std::string& wanted, bool audio);

// Checks the cue lines of a take of `duration` seconds: at most 16 lines, each a time range
// inside the take followed by sounds, or one free direction. Throws NativeFailure naming the
// first faulty line.
void validateCues(const std::string& cues, double duration);

}  // namespace vb::NativeTakeSections

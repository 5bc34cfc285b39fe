#pragma once
// Re-applying a take's standing sound choices (its voice or the video's sound muted, the music
// removed) to a rendition made after the choice.
#include <string>

namespace vb {

class NativeEngine;

// Gives the rendition `renderID` of the chapter the sound its take asks for, re-mixing it when
// the take or the rendition has any sound choice set. Never fails: a failure is written to the
// engine log and the rendition keeps the sound it was finished with.
void muteFinishedRender(NativeEngine& engine, const std::string& chapterID, const std::string& renderID) noexcept;

}  // namespace vb

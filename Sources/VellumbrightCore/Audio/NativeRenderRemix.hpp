#pragma once
// Re-applying a take's standing sound choices (its voice or the video's sound muted, the music
// removed) to a rendition made after the choice.
#include <string>

namespace vb {

class NativeEngine;

// Gives the rendition `renderID` of the chapter the sound its take asks for. Never fails.
// The remix of finished renders is not built yet, so for now a new rendition keeps the sound it
// was finished with.
void muteFinishedRender(NativeEngine& engine, const std::string& chapterID, const std::string& renderID) noexcept;

}  // namespace vb

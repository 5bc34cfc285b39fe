#pragma once
// A take's own video: a movie the user chooses, or a finished bridge video job, attached to the
// take as a new completed render; and the progress writes of the bridge's video jobs. A take's
// keyframe file is `keyframe` of the take windows.
#include <filesystem>
#include <optional>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// Copies the MP4 `source` into the chapter's media folder and adds it to the chapter's renders
// for the take. Without `sourceJobID` the movie is the user's choice and becomes the take's
// video; with it, the result of that video job is attached once and a render the user pinned
// stays pinned. Earlier renders are kept. Refuses another kind of file, a movie without a
// picture, and a missing or render-locked take, before anything is copied. A failure leaves
// the chapter and its media folder as they were.
void replaceVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::filesystem::path& source, const std::optional<std::string>& sourceJobID);

// Sets `fields` on the render job `jobID`, leaving its other fields; an id that names no job
// changes nothing.
void updateVideoJob(NativeEngine& engine, const std::string& jobID, const Document& fields);

}  // namespace vb

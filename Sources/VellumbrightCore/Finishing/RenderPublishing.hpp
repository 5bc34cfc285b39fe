#pragma once
// Publishing a finished render: the video becomes a new rendition of its take in the chapter
// document, which the timeline, the take editor and video export read.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderServer;

// Appends the job's rendition (`file` finished, `rawFile` as rendered, both media names of the
// chapter) to the chapter's `renderJobs` and both names to `nativeArchiveFiles`; with the
// sound-effects option it records on the take whether the renderer's music was removed. The take's
// chosen rendition is left alone, so a take that follows its latest shows the new one.
//
// Does nothing for a job without a text `chapter` and `_id`, or when the chapter already has the
// job's rendition. Throws the load's NativeFailure, "Open the SQLite library first." without a
// library, and the save's failure (a chapter saved elsewhere since it was read) with nothing saved.
void publishRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                   const std::string& file, const std::string& rawFile, const std::string& promptID);

}  // namespace vb

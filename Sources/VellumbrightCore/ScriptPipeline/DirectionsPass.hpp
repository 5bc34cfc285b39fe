#pragma once
// The second pass of a script run: the script model goes over the takes again, a few at a time
// and several groups at once, and enriches their camera, staging, light and continuity. The
// pass works from the `directionJob` the first pass leaves in the chapter and keeps it saved after
// every group, so a stop or a crash loses no finished group and no paid background response.
#include <cstdint>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

// Runs or resumes the pass on the run's chapter; returns at once when it has no `directionJob`.
// Fails with the first group failure (a real error before a stop) once the running groups have
// ended, at once with an error applying a group's answer, or with platform::TaskCancelled.
void runDirections(ScriptRun& run);

// Applies one group's change records to `chapter`: the answered fields replace the take's (null
// removes one; the take is checked with what a null removed), the prompt is rebound, the take is
// checked and leaves the render queue. Fails
// with "A revised take no longer exists." or the take's check, and then changes nothing.
void acceptDirections(Document& chapter, const std::vector<Document>& rows);

// Saves the background response id of group `batch` in the stored chapter's `directionJob`;
// does nothing when the chapter has no such group.
void checkpointDirection(NativeEngine& engine, const std::string& chapterID, std::int64_t batch,
                         const std::string& responseID);

}  // namespace vb

#pragma once
// Starting a video export: the request is checked against the library and the disk, the clips
// of every chosen take with a usable render are gathered (with the takes left out noted), and
// the export is recorded as "running" and claimed as the engine's one export.
#include <string>

#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

namespace vb {

class NativeEngine;

// Returns the new export's id (a lower-case UUID). Runs on the engine throughout, so no other
// start can slip in between the check for a running export and the claim. Every failure is a
// NativeFailure sentence about the request (or the store's or lease's error) and leaves the
// library and the active export as they were. No file is made at the output path.
std::string startVideoExport(NativeEngine& engine, const NativeVideoExportRequest& request);

}  // namespace vb

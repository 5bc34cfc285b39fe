#pragma once
// Writing the render plans of chosen takes to folders, with the pictures, keyframes, stage
// video and audio each would send, to be run by hand on a bridge or looked over. Nothing is
// rendered or charged, and the library is not written.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

struct NativeRenderExportResult {
  std::filesystem::path folder;                // holds the take folders
  std::vector<std::filesystem::path> folders;  // the take folders written, in item order
  std::vector<std::string> skipped;            // one sentence per take planning refused

  bool operator==(const NativeRenderExportResult&) const = default;
};

namespace NativeRenderExport {

// A file or folder name made from a title: "/", ":", "\" and NUL become "-", white space is
// trimmed, a leading "." gets "_" before it, and at most 120 characters are kept.
std::string safeName(std::string_view title);

// `folder` when nothing is there yet, else the first free "<name> (2)", "<name> (3)", ...
std::filesystem::path uniqueFolder(const std::filesystem::path& folder);

// Copies one file to a name that must still be free; throws std::filesystem::filesystem_error.
using CopyStep = std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)>;

// How many exports on this engine wait for the one that is writing.
int waiting(NativeEngine& engine);

}  // namespace NativeRenderExport

// Plans every item's take for `target` (empty: the configuration's active one) and writes one
// folder per planned take under `to`. A take planning refuses is named in `skipped`; every
// other failure ends the export with its error, and a source that can't be resolved does so
// before anything is written. The engine stays free for other work while files are copied;
// exports on one engine run one after another. `copy` replaces the file copy (tests).
NativeRenderExportResult exportRenders(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<NativeRenderItem>& items, const NativeRenderOptions& options,
                                       const std::string& target, const NativeRenderConfiguration& configuration,
                                       const std::filesystem::path& to,
                                       const NativeRenderExport::CopyStep& copy = {});

}  // namespace vb

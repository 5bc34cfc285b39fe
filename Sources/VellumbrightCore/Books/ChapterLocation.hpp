#pragma once
// Recording where a chapter's folder is, in `native_folders` and in the engine's map.
#include <filesystem>
#include <string>

namespace vb {

class NativeEngine;

// A folder at the chapter's default place (the folder named by its id in the library root)
// removes the chapter's record; any other folder is recorded with its own path. The engine's
// map changes only after the store accepted the change; a store failure is passed on.
void recordChapterLocation(NativeEngine& engine, const std::string& chapterID, const std::filesystem::path& folder);

// The absolute path with "." and ".." resolved and no trailing separator; links are kept.
std::filesystem::path standardisedPath(const std::filesystem::path& path);

}  // namespace vb

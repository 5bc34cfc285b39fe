#pragma once
// Where chapter folders and book working folders are, as recorded in `native_folders` and
// mirrored on the engine while a library is open.
#include <filesystem>
#include <map>
#include <string>

namespace vb {

class NativeEngine;

// Engine state, reached with `engine.state<WorkingFolders>()` while holding the engine's lock.
struct WorkingFolders {
  // Chapter folder by chapter id, for chapters kept away from their default place.
  std::map<std::string, std::filesystem::path> chapterLocations;
  // Working folder path by book id, for books given a folder of the user's choice.
  std::map<std::string, std::string> bookRoots;
};

// Reloads both maps from `native_folders`, starting from empty maps. A failed read is passed on
// and leaves the maps empty.
void loadWorkingFolders(NativeEngine& engine);

}  // namespace vb

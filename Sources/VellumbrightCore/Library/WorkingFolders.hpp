#pragma once
// Where chapter folders and book working folders are, as recorded in `native_folders` and
// mirrored on the engine while a library is open.
#include <filesystem>
#include <map>
#include <optional>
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

// Records a book's working folder, or with none forgets it. The map follows only once the store
// has taken the change.
void recordBookRoot(NativeEngine& engine, const std::string& bookID, const std::optional<std::string>& root);

// The chapter's folder: its recorded location, else `<library root>/<chapter id>`.
std::filesystem::path chapterFolder(NativeEngine& engine, const std::string& chapterID);

// The folder a new chapter of the book gets: `<root>/book-<book id>/chapter-<chapter id>` under
// the book's working folder, else the chapter's default place.
std::filesystem::path newChapterFolder(NativeEngine& engine, const std::string& bookID, const std::string& chapterID);

}  // namespace vb

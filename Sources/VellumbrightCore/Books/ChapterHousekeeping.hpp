#pragma once
// Renaming a chapter within its book, counting what deleting it would remove, and deleting it
// with its stored pieces, render jobs, folder record and folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vb {

class NativeEngine;

struct NativeChapterDeletionSummary {
  std::string chapterID;
  std::optional<std::string> bookID;
  std::string chapter;  // the chapter's name, "Chapter" when it has none
  std::int64_t takes = 0;
  std::int64_t keyframes = 0;
  std::int64_t renders = 0;
  std::int64_t storyboards = 0;
  std::filesystem::path folder;
  std::int64_t bytes = 0;  // chapterFolderSize of `folder`; 0 when it cannot be read

  bool operator==(const NativeChapterDeletionSummary&) const = default;
};

// Gives the chapter the trimmed `name` (at most 200 characters), which no other chapter of its
// book may carry, compared without regard to case and accents. The same name as stored writes
// nothing.
void renameChapter(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// What deleting the chapter would remove. Reads only.
NativeChapterDeletionSummary chapterDeletionSummary(NativeEngine& engine, const std::string& chapterID);

// Removes the chapter once no render job of it is active: its folder is set aside first, then
// its document goes (the point of no return), then the rest. When the folder set aside cannot
// be removed at the end, fails with a NativeFailure that names it, though the chapter is gone.
// `remove` replaces the recursive removal of that folder (tests).
void deleteChapter(NativeEngine& engine, const std::string& chapterID,
                   const std::function<void(const std::filesystem::path&)>& remove = {});

}  // namespace vb

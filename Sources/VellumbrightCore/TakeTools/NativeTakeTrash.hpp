#pragma once
// The take trash: takes removed from a chapter wait in its `deletedTakes` with everything they
// link to, until they are put back at their place or deleted for good with the renders,
// keyframes, queue entries, media files and job documents only they used.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

// One take of a chapter's trash, as the trash view lists it.
struct NativeTrashedTake {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string text;
  std::string mode;
  double duration = 0;   // seconds
  double deletedAt = 0;  // seconds since 1970
  std::int64_t renders = 0;    // completed renders of the take
  std::int64_t keyframes = 0;  // keyframe versions of the take

  bool operator==(const NativeTrashedTake&) const = default;
};

struct NativeTakeFlush {
  std::size_t takes = 0;  // takes deleted for good
  std::size_t files = 0;  // media files chosen for removal
  bool operator==(const NativeTakeFlush&) const = default;
};

// Moves the takes to the trash and returns how many went; refuses unknown, locked and rendering
// takes with a sentence, changing nothing.
std::int64_t deleteTakes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs);

// The trash, the latest deletion first and, within one deletion, by take number.
std::vector<NativeTrashedTake> trashedTakes(NativeEngine& engine, const std::string& chapterID);

// Puts the takes back at their place by number and start; returns how many trash entries were
// chosen, counting one whose take is already back in the chapter.
std::int64_t restoreTakes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs);

// Deletes trashed takes for good (every trashed take when `takeIDs` is none).
NativeTakeFlush flushTakes(NativeEngine& engine, const std::string& chapterID,
                           const std::optional<std::vector<std::string>>& takeIDs);

}  // namespace vb

#pragma once
// Windows of takes served from the take index, keyframe lookups by take, cursor paging from
// the chapter document, and the take lock and text edits with a check that the caller's take
// is current.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// Most takes of one window, and of one page of `takes`.
inline constexpr std::int64_t takeWindowLimit = 96;
inline constexpr std::size_t takePageSize = 50;
// Take ids asked for in one keyframe lookup.
inline constexpr std::size_t keyframeLookupRun = 49;

// The takes at positions offset ..< offset + limit (clamped), with keyframes and framing.
NativeTakeWindow takeWindow(NativeEngine& engine, const std::string& chapterID, std::int64_t offset, std::int64_t limit);

// One take from the index, or nothing when the chapter has no take with that id.
std::optional<Take> indexedTake(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// Opening and closing keyframe files of the given takes; takes without one have no entry.
std::map<std::string, std::filesystem::path> takeKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                           const std::vector<std::string>& takeIDs);
std::map<std::string, std::filesystem::path> takeEndKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                              const std::vector<std::string>& takeIDs);

// The take's current opening keyframe file; none when the take is not indexed, has no keyframe,
// or its file name does not resolve inside the chapter's media folder.
std::optional<std::filesystem::path> keyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// Up to 50 takes after the take `cursor` (from the first take without a cursor, or when no
// take has that id).
TakePage takes(NativeEngine& engine, const std::string& chapterID, const std::optional<std::string>& cursor);

// Locks or unlocks a take's render; `take` must equal the stored take.
void setTakeLocked(NativeEngine& engine, const std::string& chapterID, const Take& take, bool renderLocked);

// Replaces a take's texts and marks it not reviewed; `take` must equal the stored take and be unlocked.
void editTake(NativeEngine& engine, const std::string& chapterID, const Take& take, const std::string& title,
              const std::string& text, const std::string& visual, const std::string& prompt);

// The chapter head, with the take index rebuilt first when it has an older format.
Document indexedHead(NativeEngine& engine, const std::string& chapterID);
// Files named by the row field `field` ("keyframe", "endKeyframe") of the takes' first rows.
std::map<std::string, std::filesystem::path> indexedImages(NativeEngine& engine, const std::string& chapterID,
                                                           const std::vector<std::string>& takeIDs, const std::string& field);

}  // namespace vb

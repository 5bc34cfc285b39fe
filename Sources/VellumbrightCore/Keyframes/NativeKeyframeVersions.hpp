#pragma once
// A take's two keyframe slots and the versions that fill them: the slot rules every keyframe
// writer shares, and the editor's operations that choose, lock, upload, copy and delete
// versions. Every change is made on a freshly loaded chapter and saved with its revision check,
// so a change saved meanwhile elsewhere makes the save fail instead of being overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// --- Slot rules: they change only the documents handed to them. ---

// The take's opening keyframe becomes `id`; "reviewed" turns false and the take's entries leave
// the chapter's "queue" (written even when there was none).
void select(Document& chapter, Document& take, const std::string& id);
// The same for the closing keyframe; without an id the take has none.
void selectEnd(Document& chapter, Document& take, const std::optional<std::string>& id);
// Fixes the opening keyframe a take shows before its closing slot changes: a take without the
// key "keyframeId" gets the id of its implied opening version, or a null when it has none.
void pinOpening(Document& take, const Document& keyframes);
// The id of the version now in the slot, or none.
std::optional<std::string> slotFrameID(const Document& chapter, const Document& take, NativeKeyframeSlot slot);
// Whether the value is `text` or holds it anywhere inside lists and object values (keys are
// not searched).
bool containsString(const Document& value, std::string_view text);

// --- Shared by the writers of keyframe files. ---
namespace keyframeFiles {

// Most bytes of an uploaded or supporting image file.
inline constexpr std::int64_t maxBytes = 10'485'760;

// The whole file when it is a regular file of 1 to `maxBytes` bytes, read from one open handle
// (at most one byte past the limit, so a growing file cannot slip through); none when it
// cannot be opened or its size is outside the limits. A failing read throws.
std::optional<std::string> readLimited(const std::filesystem::path& file);

// At most `limit` bytes of the file from one open handle; failing to open or read throws
// std::filesystem::filesystem_error.
std::string readAtMost(const std::filesystem::path& file, std::size_t limit);

// The chapter's media folder (the one mediaURL looks in); "Unsafe media reference." for a
// chapter id that cannot name one.
std::filesystem::path mediaFolder(NativeEngine& engine, const std::string& chapterID);

// Writes `bytes` under "keyframe-<uuid>" plus the extension into the media folder, through a
// temporary name; the folder is not created. Returns the file name.
std::string write(NativeEngine& engine, const std::string& chapterID, std::string_view extension, std::string_view bytes);

// Deletes a file a failed change wrote; a failure to delete is ignored.
void discard(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// A new lower-case UUID from the engine's source.
std::string newID(NativeEngine& engine);

// Renews the lease, loads the chapter, finds the take ("Take not found.") and runs `change` on
// the chapter and the take, then puts the take back and saves with the revision check.
void mutateTake(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                const std::function<void(Document& chapter, Document& take)>& change);

}  // namespace keyframeFiles

// --- Editor operations. ---

void selectKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::string& keyframeID);
void selectEndKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                       const std::optional<std::string>& keyframeID);
void setKeyframeLocked(NativeEngine& engine, const std::string& chapterID, const std::string& takeID, bool locked);
// Stores a local PNG, JPEG or WebP file of up to 10 MB as a new version in the slot, which it
// then fills; `expectedKeyframeID` is the version the caller saw there.
void uploadKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::filesystem::path& source, const std::optional<std::string>& expectedKeyframeID,
                    NativeKeyframeSlot slot);
// Versions of the other takes that can be copied, take by take in chapter order.
std::vector<NativeKeyframeCopySource> keyframeCopySources(NativeEngine& engine, const std::string& chapterID,
                                                          const std::string& takeID);
// Copies a version's picture into the slot as a new version; returns its id.
std::string copyKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                         const std::string& sourceKeyframeID, const std::optional<std::string>& expectedKeyframeID,
                         NativeKeyframeSlot slot);
// Removes a version and what named it; returns the sentence to show.
std::string deleteKeyframeVersion(NativeEngine& engine, const std::string& chapterID, const std::string& keyframeID);

}  // namespace vb

#pragma once
// Media references: the one door from a stored media name to a file in the chapter's `media`
// folder, a take's audio and shown video, its renditions and pin, and timeline pages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeTimeline.hpp"

namespace vb {

class NativeEngine;

// Takes per timeline page.
inline constexpr std::int64_t timelinePageSize = 50;

// The file `name` in the chapter's media folder. Fails with "Unsafe media reference." for a
// chapter id that is not a UUID or a name outside the media-name pattern, with
// "Media is missing or unsafe." for anything but a regular file (a link included), and with
// std::filesystem::filesystem_error when the file does not exist.
std::filesystem::path mediaURL(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// The take's audio clip, or nothing when the take has none.
std::optional<std::filesystem::path> audio(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// The rendition the take shows: its pinned one while that exists, else its latest.
std::optional<std::filesystem::path> video(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// The page of 50 takes holding `offset`, or the take numbered `number` when one is given.
NativeTimelinePage timelinePage(NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                std::optional<std::int64_t> number);

// Marks the completed renditions of these takes as reviewed now.
void reviewTimelineRenders(NativeEngine& engine, const std::string& chapterID, const std::set<std::string>& takeIDs);

// The completed renditions of one take, its pin and its lock.
NativeTakeRenders takeRenders(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// Pins a completed rendition of an unlocked take; no rendition id makes the take follow its
// latest rendition again.
void setPrimaryTimelineRender(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                              const std::optional<std::string>& renderID);

// The take's pinned rendition id when the pin is in force and differs from following the
// latest; `renditions` are render-job entries in publication order.
std::optional<std::string> chosenRender(const Document& take, const Document& renditions);

// Whether a render job still keeps its rented server busy.
bool holdsVastIdle(const Document& job);

// True for a name of the media-name pattern: letters, digits, dots and hyphens, ending in a
// known image, audio or video extension (any case).
bool isMediaName(const std::string& name);

// One chapter's media folder, found once for readers that resolve many names (a window of
// takes): `url` and `urlIfSafe` make the same checks as mediaURL and mediaURLIfSafe. Built and
// used while holding the engine's lock.
class ChapterMedia {
 public:
  ChapterMedia(NativeEngine& engine, const std::string& chapterID);
  std::filesystem::path url(const std::string& name) const;
  std::optional<std::filesystem::path> urlIfSafe(const std::string& name) const;
  // The folder itself, for writers of new media; "Unsafe media reference." for a chapter id
  // that cannot name one.
  const std::filesystem::path& folder() const;

 private:
  bool validChapter_ = false;
  std::filesystem::path folder_;
};

// mediaURL, or nothing where it fails: for readers whose view shows a missing file as absent.
std::optional<std::filesystem::path> mediaURLIfSafe(NativeEngine& engine, const std::string& chapterID,
                                                    const std::string& name);

}  // namespace vb

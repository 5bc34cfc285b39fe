#pragma once
// The plain value records in which the library hands books, chapters and takes to the rest of
// the program, the two records of a take window, and the layout arithmetic of the take grid.
// They are copied by value and never refer to the store.
//
// JSON decoding is strict: a required field that is missing, null or of the wrong type fails
// the whole record with a NativeFailure; an optional field may be missing or null; keys a
// record does not know are ignored. Integers and reals are kept apart: an integer field takes
// 3 or 3.0 but refuses 3.5, and a Boolean is never a number. Only `Take` is encoded, and its
// absent optional fields are left out, never written as null.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Library/NativeFrameMode.hpp"

namespace vb {

// A book of the library.
struct Book {
  std::string id;
  std::string title;
  std::optional<std::int64_t> chapters;
  std::optional<std::string> workingFolder;  // absent when the book has no working folder

  Book() = default;
  Book(std::string id, std::string title, std::optional<std::int64_t> chapters,
       std::optional<std::string> workingFolder = std::nullopt)
      : id(std::move(id)),
        title(std::move(title)),
        chapters(chapters),
        workingFolder(std::move(workingFolder)) {}

  bool operator==(const Book&) const = default;
};

// A chapter as the library lists it.
struct Chapter {
  std::string id;  // a UUID in text form
  std::optional<std::string> bookId;
  std::string title;
  std::string chapter;  // the label kept in the chapter document's "chapter" field
  std::int64_t shots = 0;  // number of takes
  std::string status;      // the chapter's job status
  std::optional<bool> isScript;  // true for a chapter written as script text

  Chapter() = default;
  Chapter(std::string id, std::optional<std::string> bookId, std::string title,
          std::string chapter, std::int64_t shots, std::string status,
          std::optional<bool> isScript = std::nullopt)
      : id(std::move(id)),
        bookId(std::move(bookId)),
        title(std::move(title)),
        chapter(std::move(chapter)),
        shots(shots),
        status(std::move(status)),
        isScript(isScript) {}

  bool operator==(const Chapter&) const = default;
};

// One take of a chapter. An absent flag and a false one are different values: the chapter
// document keeps the difference, so equality does too.
struct Take {
  std::string id;
  std::int64_t number = 0;  // the take's number in the chapter
  std::string title;
  std::string role;
  std::string mode;
  double start = 0;  // seconds in the chapter audio
  double end = 0;
  std::string text;  // the spoken text
  std::optional<std::string> visual;
  std::optional<std::string> videoPrompt;
  std::optional<bool> renderLocked;
  std::optional<bool> keyframeLocked;
  std::optional<bool> newVoice;
  std::optional<bool> keyframeStale;
  std::optional<bool> voiceMuted;
  std::optional<bool> videoAudioMuted;
  std::optional<bool> videoMusicRemoved;

  Take() = default;
  // The five flags a take gains while it is worked on are absent unless given.
  Take(std::string id, std::int64_t number, std::string title, std::string role,
       std::string mode, double start, double end, std::string text,
       std::optional<std::string> visual, std::optional<std::string> videoPrompt,
       std::optional<bool> renderLocked, std::optional<bool> keyframeLocked,
       std::optional<bool> newVoice = std::nullopt,
       std::optional<bool> keyframeStale = std::nullopt,
       std::optional<bool> voiceMuted = std::nullopt,
       std::optional<bool> videoAudioMuted = std::nullopt,
       std::optional<bool> videoMusicRemoved = std::nullopt)
      : id(std::move(id)),
        number(number),
        title(std::move(title)),
        role(std::move(role)),
        mode(std::move(mode)),
        start(start),
        end(end),
        text(std::move(text)),
        visual(std::move(visual)),
        videoPrompt(std::move(videoPrompt)),
        renderLocked(renderLocked),
        keyframeLocked(keyframeLocked),
        newVoice(newVoice),
        keyframeStale(keyframeStale),
        voiceMuted(voiceMuted),
        videoAudioMuted(videoAudioMuted),
        videoMusicRemoved(videoMusicRemoved) {}

  // Only the render lock locks a take; a keyframe lock alone does not.
  bool isLocked() const { return renderLocked.value_or(false); }
  bool isVoiceMuted() const { return voiceMuted.value_or(false); }
  bool isVideoAudioMuted() const { return videoAudioMuted.value_or(false); }
  // Music removal counts only while the video's own audio is heard.
  bool isVideoMusicRemoved() const {
    return videoMusicRemoved.value_or(false) && !videoAudioMuted.value_or(false);
  }

  bool operator==(const Take&) const = default;
};

// One page of a chapter's takes, as the paged take listing returns it. Decodable only.
struct TakePage {
  std::vector<Take> items;  // in chapter order
  std::int64_t total = 0;   // number of takes in the chapter
  std::optional<std::string> nextCursor;  // a take id; absent on the last page
};

// How one take is framed, for the take cards and the timeline.
struct NativeTakeFraming {
  std::optional<std::string> sceneID;
  std::optional<std::int64_t> sceneNumber;
  std::optional<std::string> sceneLabel;
  NativeFrameMode mode = NativeFrameMode::single;  // the mode in effect for the take
  bool chained = false;  // the opening frame chains from the previous take
  std::optional<NativeFrameMode> override;  // the take's own mode, when it has one

  NativeTakeFraming() = default;
  NativeTakeFraming(std::optional<std::string> sceneID, std::optional<std::int64_t> sceneNumber,
                    std::optional<std::string> sceneLabel, NativeFrameMode mode, bool chained,
                    std::optional<NativeFrameMode> override)
      : sceneID(std::move(sceneID)),
        sceneNumber(sceneNumber),
        sceneLabel(std::move(sceneLabel)),
        mode(mode),
        chained(chained),
        override(override) {}

  bool operator==(const NativeTakeFraming&) const = default;
};

// A window of takes by position, with their keyframe images and framing.
struct NativeTakeWindow {
  std::vector<Take> items;  // in chapter order
  std::map<std::string, std::filesystem::path> keyframes;  // take id -> opening keyframe file
  std::int64_t offset = 0;  // position of the first item among the chapter's takes, from 0
  std::int64_t total = 0;   // number of takes in the chapter
  std::map<std::string, std::filesystem::path> endKeyframes;  // take id -> closing keyframe file
  std::map<std::string, NativeTakeFraming> framing;           // take id -> framing
};

// The part of a chapter's take grid that is built at one scroll position: at most `maxCards`
// takes, with two rows kept built above the visible one, never running past the last row.
// `topHeight` + built rows + `bottomHeight` always equals the full grid height.
struct TakeGridWindow {
  // Positions of the takes to build, `lower ..< upper`.
  struct Range {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    std::int64_t count() const { return upper - lower; }
    bool empty() const { return upper <= lower; }
    bool operator==(const Range&) const = default;
  };

  static constexpr double cardHeight = 420;
  static constexpr double cardWidth = 320;
  static constexpr double spacing = 16;
  static constexpr std::int64_t maxColumns = 8;
  static constexpr std::int64_t maxCards = 96;

  std::int64_t columns = 1;  // 1 to maxColumns
  Range range;
  double topHeight = 0;     // points of empty space above the built rows
  double bottomHeight = 0;  // points of empty space below the built rows

  TakeGridWindow() = default;
  // `width`, `scrollY` and `viewportHeight` in points; `total` the number of takes (a negative
  // one counts as none). A non-finite geometry value counts as 0.
  TakeGridWindow(double width, double scrollY, std::int64_t total, double viewportHeight);

  bool operator==(const TakeGridWindow&) const = default;
};

// JSON at the edges. Each from_json throws NativeFailure when the record cannot be read.
void from_json(const nlohmann::json& json, Book& book);
void from_json(const nlohmann::json& json, Chapter& chapter);
void from_json(const nlohmann::json& json, Take& take);
void from_json(const nlohmann::json& json, TakePage& page);
void to_json(nlohmann::json& json, const Take& take);

}  // namespace vb

template <>
struct std::hash<vb::Book> {
  std::size_t operator()(const vb::Book& book) const noexcept;
};
template <>
struct std::hash<vb::Chapter> {
  std::size_t operator()(const vb::Chapter& chapter) const noexcept;
};
template <>
struct std::hash<vb::Take> {
  std::size_t operator()(const vb::Take& take) const noexcept;
};
template <>
struct std::hash<vb::NativeTakeFraming> {
  std::size_t operator()(const vb::NativeTakeFraming& framing) const noexcept;
};

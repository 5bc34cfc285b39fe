#pragma once
// The vocabulary of video export: the request the export window fills in, the chapters it
// offers, the clips and movie sources an export carries, the export documents of
// `native_video_exports` and their history, and the export's default file name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

inline constexpr const char* videoExportsCollection = "native_video_exports";

// What the export window asks for. The allowed values are checked when an export starts, not here.
struct NativeVideoExportRequest {
  std::string mode = "standard";    // "standard" or "movie"
  std::string scope = "chapter";    // "chapter" or "book"
  std::vector<std::string> chapterIDs;  // in export order
  std::optional<std::int64_t> takeStart;  // a take range: chapter scope only
  std::optional<std::int64_t> takeEnd;
  std::string audioSource = "video";  // "video" or "original"
  bool equalizeAudio = true;
  std::string aspect = "16:9";  // "16:9" or "9:16"
  std::string folder;           // a leading "~" is the home folder
  std::string filename;
  std::string movieModel;  // empty: the first chapter's script model
  std::int64_t movieRetention = 50;  // percent of the source
  std::string movieNotes;

  bool operator==(const NativeVideoExportRequest&) const = default;
};

// The field names are the keys; an absent range end is left out. Reading requires every other
// key and fails with "Can't read the video export request: <reason>".
Document toJSON(const NativeVideoExportRequest& request);
NativeVideoExportRequest videoExportRequest(const Document& json);

// One chapter as the export window offers it.
struct NativeExportChapter {
  std::string id;
  std::string chapter;  // the chapter's name
  std::int64_t takes = 0;
  std::int64_t firstTake = 1;
  std::int64_t lastTake = 1;
  std::vector<std::int64_t> missing;  // numbers of the takes without a primary render, in take order

  std::int64_t rendered() const { return takes - static_cast<std::int64_t>(missing.size()); }
  bool operator==(const NativeExportChapter&) const = default;
};

struct NativeVideoExportOptions {
  std::string title;  // the book title as stored with the chosen chapter
  std::vector<NativeExportChapter> chapters;
  bool operator==(const NativeVideoExportOptions&) const = default;
};

// One clip of an export, in film order. Paths are absolute.
struct NativeExportClip {
  std::string chapterID;
  std::string chapter;  // the chapter label
  std::string shotID;
  std::int64_t number = 0;
  std::string video;
  std::optional<std::string> rawVideo;    // the render as downloaded, with the renderer's own sound
  std::optional<std::string> sourceClip;  // the take's own audio
  double duration = 0;
  double trimStart = 0;
  std::optional<std::string> movieAudio;  // set by a movie cut: "dialogue", "effects", "silence", ...
  std::optional<std::string> effects;     // the take's sound-effects track
  double effectsVolume = 0.5;
  double dialogueVolume = 1.0;
  std::optional<bool> voiceMuted;
  std::optional<bool> videoMuted;
  std::optional<bool> musicRemoved;

  bool operator==(const NativeExportClip&) const = default;
};

// What the movie editor learns of one clip.
struct NativeMovieSource {
  std::int64_t index = 0;  // the clip's position in the clip list
  std::string chapter;
  std::int64_t number = 0;
  double duration = 0;
  bool dialogue = false;
  std::string role;
  std::string text;
  std::string visual;
  std::string renderPrompt;
  std::string continuity;

  bool operator==(const NativeMovieSource&) const = default;
};

// A JSON list of records as one text, keys in field order, absent optionals left out. Reading
// requires every other key with its type and ignores unknown keys; it fails with "Can't read
// the export clip: <reason>" (or "movie source"), or "Can't read the export clips: it is not
// JSON." (or "it is not a JSON list.") for the text as a whole.
std::string encodeClips(const std::vector<NativeExportClip>& clips);
std::vector<NativeExportClip> decodeClips(const std::string& text);
std::string encodeMovieSources(const std::vector<NativeMovieSource>& sources);
std::vector<NativeMovieSource> decodeMovieSources(const std::string& text);

// One export as the history shows it. Read leniently: each key that is missing or of another
// type takes its default.
struct NativeVideoExportRecord {
  std::string id;
  std::string title;
  std::string mode = "standard";
  std::string scope = "chapter";
  std::string filename;
  std::string outputPath;
  std::vector<std::string> chapters;
  std::int64_t takes = 0;
  double duration = 0;
  std::string status = "failed";
  std::string message;
  std::vector<std::string> warnings;
  std::vector<std::string> audioFallbacks;
  std::vector<std::string> audioWarnings;
  std::int64_t completedClips = 0;
  std::optional<double> progress;
  double createdAt = 0;  // seconds since 1970
  std::optional<double> movieSourceDuration;
  std::optional<std::string> movieSummary;

  static NativeVideoExportRecord from(const Document& document);
  bool operator==(const NativeVideoExportRecord&) const = default;
};

inline constexpr const char* interruptedExportMessage =
    "Export was interrupted when the app quit. Start another export to retry.";

// Engine state: the export that runs in this engine. Reached through the functions below,
// which hold the engine's lock; it lives in memory only.
struct NativeVideoExportState {
  std::optional<std::string> activeVideoExport;
};

std::optional<std::string> activeVideoExport(NativeEngine& engine);
// Empties the active export when it still is `id`.
void endActiveVideoExport(NativeEngine& engine, const std::string& id);

// The chapter `chapterID` and the other chapters of its book, each with its takes. Fails with
// "Chapter not found." and with the load error of any chapter of the book.
NativeVideoExportOptions videoExportOptions(NativeEngine& engine, const std::string& chapterID);

// The book's exports, newest first (equal times in store order), hidden ones left out. A
// "running" export that is not the active one shows as "failed" with interruptedExportMessage.
std::vector<NativeVideoExportRecord> videoExports(NativeEngine& engine, const std::string& title);

// Hides the book's exports from the history, all but the running active one, and returns how
// many it hid. Stops at the first failing write; the ones before it stay hidden.
std::int64_t clearVideoExportHistory(NativeEngine& engine, const std::string& title);

// Sets `fields` on the export document `id`; an unknown id changes nothing.
void updateVideoExport(NativeEngine& engine, const std::string& id, const Document& fields);

struct NativeVideoExportNames {
  // `text` made fit for a file name: composed (NFC); path, wildcard and control characters become
  // "-", runs of white space "_"; leading dots and leading and trailing "_" go. `fallback` when
  // nothing is left.
  static std::string part(const std::string& text, const std::string& fallback);
  // "<title>_<chapter>_export.mp4" (or "_movie_export.mp4"), at most 180 characters, for a
  // chapter; "<title>-book-<UTC time>[-movie].mp4" in plain ASCII for a book.
  static std::string filename(const std::string& title, const std::optional<std::string>& chapter, bool movie,
                              double now);
};

}  // namespace vb

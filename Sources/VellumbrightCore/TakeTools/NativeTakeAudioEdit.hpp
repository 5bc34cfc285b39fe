#pragma once
// One take's stretch of the chapter recording for the take audio editor (a playable WAV with
// its waveform, loudness curve and words), and saving a new span for the take as a new clip.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/TakeTools/NativeLoudness.hpp"

namespace vb {

class NativeEngine;

// A transcript word near a take, on the chapter's time line.
struct NativeTakeWord {
  std::string word;
  double start = 0;
  double end = 0;  // never before `start`
  bool inTake = false;
  bool operator==(const NativeTakeWord&) const = default;
};

// What the take audio editor shows; a snapshot of one load of the chapter.
struct NativeTakeAudioWindow {
  std::string takeID;
  std::int64_t number = 0;
  std::string role;
  std::string text;
  // The temporary WAV of the padded stretch; the editor deletes it when done.
  std::filesystem::path file;
  double windowStart = 0;
  double windowEnd = 0;
  double start = 0;
  double end = 0;
  // The span before the take's audio was first re-cut, else the current one.
  double firstStart = 0;
  double firstEnd = 0;
  double duration = 0;
  std::vector<float> peaks;
  // Starts at `windowStart`, so its times are chapter times.
  NativeLoudness loudness;
  bool voiceChanged = false;
  std::optional<std::string> voiceID;
  bool rendered = false;
  bool locked = false;
  std::vector<NativeTakeWord> words;

  // The pause to snap a handle to: the curve's cut near `near`, searched at most 0.8 s before
  // and 0.4 s after it within `from`…`to`.
  double pause(double near, double from, double to) const;
};

// The outcome of saving a new span.
struct NativeTakeAudioEditResult {
  bool changed = false;
  bool voiceReset = false;
  bool needsRender = false;
  std::string message;
  bool operator==(const NativeTakeAudioEditResult&) const = default;
};

// Seconds of recording shown before the take's start and after its end.
inline constexpr double takeAudioPadding = 5.0;

// The per-user folder for take-audio windows: `$XDG_RUNTIME_DIR/vellumbright`, else
// `vellumbright-<uid>` in the system temporary folder; made owner-only when missing. Fails when it
// is a link, not a folder, or not the user's.
std::filesystem::path takeAudioFolder();

// The take's stretch padded by `takeAudioPadding` on each side, cut into a new file of
// `takeAudioFolder()` with `peakCount` peaks. Fails with "Take not found.", "This chapter has no
// original recording to cut takes from.", the media reference's error, or the cut's.
NativeTakeAudioWindow takeAudioWindow(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                      std::int64_t peakCount, std::stop_token stop = {});

// Makes `start`…`end` the take's audio: a new clip cut from the recording, its first span kept in
// `audioEdit`, its voice change and music settings dropped, its renders marked stale and its
// queue entries removed.
NativeTakeAudioEditResult setTakeAudioRange(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                            double start, double end, std::stop_token stop = {});

// "m:ss.mmm", negative times as 0.
std::string clockMilliseconds(double seconds);

// The largest magnitude in each of `count` even stretches of the block, 0 to 1.
std::vector<float> peaks(const NativeChapterAudio::PCM& block, std::int64_t count);

// The chapter's words that overlap `from`…`to`, in transcript order, marked when they are the
// take's own.
std::vector<NativeTakeWord> takeWords(const Document& chapter, const Document& take, double from, double to);

}  // namespace vb

#pragma once
// Makes a take's finished video in one FFmpeg pass: the picture of a rendered clip held or cut to
// an exact length, the take's own sound laid under it and, on request, a second sound mixed
// beneath at a lower level; H.264 and AAC in an MP4 file.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace vb::platform {

// A failure with a finished sentence for the user.
struct TakeVideoFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TakeVideoInputs {
  // The rendered clip; its first video stream is the picture.
  std::filesystem::path raw;
  // The take's sound; its first audio stream is laid in from its start at full level.
  std::filesystem::path audio;
  // The exact length of the result in seconds, kept in steps of 1/600 s.
  double duration = 0;
  // A sound whose first audio stream is mixed beneath the take's sound at 0.6 from its start.
  std::optional<std::filesystem::path> background;
  // Where the MP4 goes; an older file there is replaced only when the new one is complete.
  std::filesystem::path output;
  // Whether the take's sound is laid in at all (its file is never opened when not).
  bool voice = true;
  // Seconds on the clock that keeps counting while the computer sleeps; then the encode stops
  // as if cancelled.
  double timeLimit = 300;
  // Told the time of each picture frame written, in seconds from the start.
  std::function<void(double seconds)> progress;
};

// Writes the finished video. The picture is the raw clip's up to M, the shortest of the clip,
// its video stream and `duration`; when M falls short, its last frame is held to the end. Sound
// sources shorter than `duration` end early, longer ones are cut. Mono sound plays at full level
// on both sides.
//
// Returns whether a background stream was mixed in (false when none was given or it has no
// sound). A take sound without an audio stream is left out without a word.
//
// Fails, with `output` untouched, with TakeVideoFailure "The take has no duration to finish.",
// "The rendered file has no video track.", "The rendered video has no frame to hold.", or the
// reading or encoding problem in words; with MediaFormatRefused or std::runtime_error naming a
// file that is not media of the formats the library stores; and with TaskCancelled when `stop`
// is requested or the time limit passes. A failed encode leaves no temporary file behind.
bool encodeTakeVideo(const TakeVideoInputs& inputs, std::stop_token stop = {});

}  // namespace vb::platform

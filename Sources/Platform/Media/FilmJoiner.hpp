#pragma once
// Joins rendered clips into one film: each clip's picture turned upright, fitted inside a fixed
// frame on black and laid end to end at 24 frames a second, over one soundtrack; H.264 and AAC
// in an MP4 file whose index comes first. Clips are read one at a time, so memory stays flat
// however many there are. Also the soundtrack itself: 32-bit float stereo at 48 kHz in a CAF
// file, written a buffer at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vb::platform {

// A failure with a finished sentence for the user.
struct FilmFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Film times, clip lengths and trims count in units of 1/24,000 s.
inline constexpr std::int64_t filmUnitsPerSecond = 24'000;
inline constexpr int filmFrameRate = 24;
inline constexpr int soundtrackSampleRate = 48'000;

class SoundtrackWriter {
 public:
  // Creates `file` (replacing an older one). Throws std::runtime_error naming the file.
  explicit SoundtrackWriter(const std::filesystem::path& file);
  ~SoundtrackWriter();
  SoundtrackWriter(const SoundtrackWriter&) = delete;
  SoundtrackWriter& operator=(const SoundtrackWriter&) = delete;

  // Appends `frames` frames given as two separate channels.
  void append(const float* left, const float* right, std::size_t frames);
  // Writes everything out; the file is complete only after this.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FilmClip {
  std::filesystem::path video;
  // How long the clip lasts in the film, and how much of its picture is skipped at its start.
  std::int64_t durationUnits = 0;
  std::int64_t trimUnits = 0;
  // Names the clip at the start of its error sentences ("Ch, take 4").
  std::string label;
};

struct FilmJoinInputs {
  std::vector<FilmClip> clips;
  int width = 1280;
  int height = 720;
  // Laid under the film from its start, cut at the film's end; a file without sound (or none
  // given) leaves the film silent.
  std::filesystem::path soundtrack;
  std::string title;
  std::filesystem::path output;
  // Told the share of the film encoded so far, at most once a second by `clock`.
  std::function<void(double fraction)> progress;
  // Seconds that keep counting while the computer sleeps (default: Clock::uptime).
  std::function<double()> clock;
};

// Each clip shows, at film frame k, its latest picture at or before the matching time of its
// source, so a source shorter than the clip holds its last picture to the clip's end.
//
// Fails with FilmFailure "<label>: the rendered file has no video track.", "<label>: the video
// is shorter than its edit point." (nothing of the picture after the trim) or the reading or
// encoding problem in words; with MediaFormatRefused or std::runtime_error naming a file that is
// not media of the formats the library stores; and with TaskCancelled when `stop` is requested.
// A failed join may leave a partial `output`.
void joinFilm(const FilmJoinInputs& inputs, std::stop_token stop = {});

}  // namespace vb::platform

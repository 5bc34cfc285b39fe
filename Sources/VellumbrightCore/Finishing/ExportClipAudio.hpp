#pragma once
// The sound of one clip of a video export: its source chosen from the clip's mute flags and
// movie treatment, cut to the clip's window, levelled, mixed with the take's sound effects and
// limited; and the renderer's sound with its voices removed, made once per raw render and kept
// beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

namespace vb {

struct NativeExportClip;

// The sound a video export writes: 48,000 frames a second.
inline constexpr int exportSampleRate = 48000;

// One clip's sound, two channels of exactly the clip's frames each.
struct NativeClipAudio {
  std::vector<float> left;
  std::vector<float> right;
  // The clip should have sounded with its video's own audio, which was missing or silent, so
  // the take's own audio plays instead.
  bool fallback = false;
  // Why the renderer's sound was left out, for the export record.
  std::optional<std::string> note;
};

// The outside work clip audio relies on; an empty member takes the program's own.
struct ExportAudioTools {
  // The Demucs installation to use (default: the one Settings and the usual places give).
  std::function<std::optional<NativeDemucs>()> locate;
  // The sound of `input` without voices, made inside `work` (default: NativeVocalSeparation::separate).
  std::function<std::filesystem::path(const std::filesystem::path& input, const std::filesystem::path& work,
                                      const std::optional<NativeDemucs>& demucs, std::stop_token stop)>
      separate;
  // The raw render's sound without music and dialogue (default: NativeMusicRemoval::effectsAudio).
  std::function<NativeVideoExporter::VoiceFree(const std::filesystem::path& raw, double seconds, std::stop_token stop)>
      effectsAudio;
  // The unique part of a separation's work folder name (default: a random UUID).
  std::function<std::string()> uuid;
};

// The larger of 1 and `duration` seconds of frames, rounded half away from zero. Fails with
// "<label>: the clip is too long to export." when that does not fit a buffer.
std::int64_t clipFrames(double duration, const std::string& label);

// The finished sound of `clip` under the export's `audioSource` ("video", anything else meaning
// the take's own audio) with `equalize` bringing its main sound to a common loudness. Fails with
// "<chapter>, take <n>: original take audio is missing." (or "unavailable." without a path) when
// it needs the take's audio and has none, and with a decoding error of any source it reads.
NativeClipAudio clipAudio(const NativeExportClip& clip, const std::string& audioSource, bool equalize,
                          const ExportAudioTools& tools = {}, std::stop_token stop = {});

// The sound of the raw render `url` without voices: "<name>.novocals.wav" beside it when that
// exists (whatever `seconds`), the render itself when its first `seconds` are silent, else a
// fresh separation in a private work folder (removed afterwards) kept as that file. Never
// throws: a failure carries the reason as the rest of a sentence about the take.
NativeVideoExporter::VoiceFree voiceFreeAudio(const std::filesystem::path& url, double seconds,
                                              const ExportAudioTools& tools = {}, std::stop_token stop = {});

// The gain that brings interleaved stereo at 48,000 Hz to -16 dB loudness, held back where its
// peak would pass 4.5 dB above full scale: 1 for silence, from 0.1 to 10 otherwise.
float loudnessGain(const std::vector<float>& samples);

// A peak limiter over two channels of `frames` frames, in place: no sample comes out above 0.95
// in magnitude; the gain drops at once and recovers with a 50 ms time constant.
void limit(float* left, float* right, std::size_t frames);

}  // namespace vb

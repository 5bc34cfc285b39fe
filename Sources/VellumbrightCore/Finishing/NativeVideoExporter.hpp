#pragma once
// Joins an export's clips into one film in a work folder, and the audio side of video export
// that other features share: reading a window of any media file's sound as float samples.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

namespace vb {

struct ExportAudioTools;

struct NativeVideoExporter {
  std::vector<NativeExportClip> clips;  // in film order
  std::string aspect = "16:9";          // "9:16" gives a portrait frame, anything else landscape
  std::string audioSource = "video";
  bool equalize = false;
  std::string title;
  std::filesystem::path work;  // made by the caller, removed by the caller
  // Seconds that keep counting while the computer sleeps; paces the encoding reports to one a
  // second (default: the system's).
  std::function<double()> clock;

  struct Result {
    std::filesystem::path file;             // always `work` / "joined.mp4"
    std::vector<std::string> fallbacks;     // "<chapter>: take <n>" for each clip that fell back to the take's audio
    std::vector<std::string> voiceNotes;    // the clip audio notes, in clip order
  };

  // A message, the clips finished, and the share of the encode done (none before the encode).
  // Called on the caller's thread, and never after `run` returns.
  using Progress = std::function<void(const std::string& message, std::int64_t finished, std::optional<double> fraction)>;

  // Writes `work` / "soundtrack.caf" clip by clip, then joins the pictures over it into
  // `work` / "joined.mp4" (1280×720, or 720×1280 for "9:16", 24 frames a second, titled
  // `title`). Leaves both files for the caller. Fails with NativeFailure ("<chapter>, take <n>:
  // the rendered file has no video track.", "...: the video is shorter than its edit point.",
  // the clip audio errors, file and encoding problems in words) and with platform::TaskCancelled
  // when `stop` is requested. `tools` reach the clip audio step (default: the program's own).
  Result run(const Progress& progress, std::stop_token stop = {}, const ExportAudioTools* tools = nullptr) const;

  // The sound to lay under a take once its voices or music are taken out: a file whose audio
  // track is used, or why there is none, as the rest of a sentence about the take (starting in
  // lower case, ending with a full stop).
  struct VoiceFree {
    std::optional<std::filesystem::path> file;
    std::string failure;

    static VoiceFree success(std::filesystem::path audio) { return VoiceFree{std::move(audio), {}}; }
    static VoiceFree failed(std::string reason) { return VoiceFree{std::nullopt, std::move(reason)}; }
    bool succeeded() const { return file.has_value(); }
  };

  // The sound of the file's first audio stream from `start` seconds on, as interleaved stereo
  // 32-bit floats at `sampleRate`: exactly 2 × `frames` values, zeros where the file ends early,
  // none when `frames` is 0 or less. A file without an audio stream gives an empty list. Only
  // local files of the media formats the library stores are opened.
  //
  // Throws NativeFailure "Could not read audio from <name>." (or with ": <reason>." when reading
  // fails), NativeFailure for a file that cannot be opened as media, and
  // platform::TaskCancelled when `stop` is requested while reading.
  static std::vector<float> decode(const std::filesystem::path& file, double start, std::int64_t frames,
                                   int sampleRate, std::stop_token stop = {});

  // The samples `decode` reads (not the zeros it adds past the file's end), handed to `take` a
  // batch at a time, so a caller that only sums them keeps no copy. False, with nothing handed
  // over, for a file without an audio stream. Fails as `decode` does.
  static bool decodeEach(const std::filesystem::path& file, double start, std::int64_t frames, int sampleRate,
                         const std::function<void(const float* samples, std::size_t count)>& take,
                         std::stop_token stop = {});
};

}  // namespace vb

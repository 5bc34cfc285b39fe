#pragma once
// Removing the music from a render's sound while keeping its effects and ambience, with a
// published music/effects/dialogue separation checkpoint run in the Python environment that
// Demucs runs in. The checkpoint is downloaded once into the tools folder; a render's effects
// stem is cached beside it. Separations share the one slot of NativeVocalSeparation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Vast/NativeProcess.hpp"

namespace vb {

namespace platform {
class UserDefaults;
}

struct NativeMusicRemoval {
  static constexpr const char* checkpointName = "97d170e1-dbb4db15.th";
  static constexpr std::int64_t checkpointSize = 53'916'935;
  static constexpr std::size_t chunkSize = 1'048'576;
  static constexpr double separationTimeout = 1800;
  static constexpr const char* publishedModelURL =
      "https://github.com/ZFTurbo/MVSEP-CDX23-Cinematic-Sound-Demixing/releases/download/v.1.0.0/97d170e1-dbb4db15.th";

  // The setting of the checkpoint's download address: a file, not a hosted service's API, so it
  // stays out of the service address table.
  static constexpr const char* modelURLKey = "native.musicRemoval.modelURL";

  // How the checkpoint is fetched; each value is a setting of the user defaults.
  struct Download {
    // `modelURLKey`: an https address.
    std::string modelURL = publishedModelURL;
    // "native.musicRemoval.caBundle": a PEM file of the only authorities trusted; none: the system's.
    std::optional<std::filesystem::path> caBundle;
    // "native.musicRemoval.connectTimeout", in seconds.
    double connectTimeout = 30;
    // "native.musicRemoval.stallSeconds" and "native.musicRemoval.stallBytesPerSecond": the
    // download fails once it moves fewer bytes a second than this for that long.
    double stallSeconds = 60;
    long stallBytesPerSecond = 1024;

    static Download settings(platform::UserDefaults& defaults);
  };
  // Told the fraction done (0 to 1) once per whole percent, and 1.0 at the end.
  using Progress = std::function<void(double fraction)>;

  // $XDG_DATA_HOME/Vellumbright/Tools/cdx23; nothing is made.
  static std::filesystem::path folder();
  static std::filesystem::path checkpoint() { return folder() / checkpointName; }
  // True only for a checkpoint of exactly `checkpointSize` bytes.
  static bool isModelDownloaded();

  // Makes sure the checkpoint is in place, downloading it when needed (one download at a time
  // in the process) through "<name>.download" beside it. Fails with "The music-separation model
  // could not be downloaded (HTTP <status>).", "The music-separation model download failed: " +
  // the transfer's reason, or "The music-separation model download was incomplete. Try again.",
  // leaving no partial file; a stop request is platform::TaskCancelled.
  static void prepareModel(const Progress& progress = {}, std::stop_token stop = {},
                           const std::optional<Download>& download = std::nullopt);

  // The effects stem of `input`: "effects.wav" in `work`, made after waiting for the separation
  // slot (and downloading the checkpoint inside it when needed). Fails with "Removing music
  // needs Demucs. Install it in Settings → Vocal Removal." without an installation and with
  // "Removing music needs the Python environment Demucs runs in, which wasn't found. Install
  // Demucs in Settings → Vocal Removal." without its interpreter, both before any wait; then as
  // `prepareModel` and `run` do.
  static std::filesystem::path effects(const std::filesystem::path& input, const std::filesystem::path& work,
                                       const std::optional<NativeDemucs>& demucs, std::stop_token stop = {},
                                       const NativeProcess::Runner& runner = {});

  // One separation, for a caller holding the separation slot: "render-audio.wav" and the script
  // are written into `work`, the interpreter runs it, and "effects.wav" is returned. Fails as
  // writeWAV does, with "Separating the music from the sound effects failed: " + the program's
  // failure, and with "Music removal returned no sound-effects stem." for a stem no longer than
  // a bare WAV header; a stop request stays platform::TaskCancelled.
  static std::filesystem::path run(const std::filesystem::path& input, const std::filesystem::path& work,
                                   const NativeDemucs& demucs, const std::filesystem::path& python,
                                   std::stop_token stop = {}, const NativeProcess::Runner& runner = {});

  // The interpreter of the environment Demucs runs in: "python" beside it, else the program its
  // "#!" line names; none when neither is an executable file.
  static std::optional<std::filesystem::path> python(const NativeDemucs& demucs);

  // The effects audio of a rendered take video, never failing: the cached "<name>.effects.wav"
  // beside it when present; the render itself when its first `seconds` are silent; otherwise a
  // fresh separation (in a private work folder removed afterwards), cached atomically beside it.
  static NativeVideoExporter::VoiceFree effectsAudio(const std::filesystem::path& video, double seconds,
                                                     std::stop_token stop = {});

  // The separation script, written as "separate_effects.py" into every work folder.
  static const std::string& script();
};

}  // namespace vb

#pragma once
// Demucs, the locally installed program that splits a track into its voices and everything
// else: finding an installation, and running it on a render's sound. Separations run one at a
// time across the process (music removal shares the gate), each on its own work folder, which
// belongs to the caller.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "VellumbrightCore/Vast/NativeProcess.hpp"

namespace vb {

namespace platform {
class UserDefaults;
}

class NativeConcurrencyGate;

// One usable Demucs installation.
struct NativeDemucs {
  std::filesystem::path executable;
  // Where it was found, for Settings: "DEMUCS_PATH", "Chosen in Settings", "Installed by
  // Vellumbright", "Web app tools in this checkout" or "Command line".
  std::string origin;
  // Model caches; always the tools folder's own, wherever Demucs was found.
  std::filesystem::path torchHome;
  std::filesystem::path huggingFaceHome;

  bool operator==(const NativeDemucs&) const = default;
};

// Where `locate` looks, in its order.
struct NativeDemucsPlaces {
  // The process's DEMUCS_PATH.
  std::optional<std::string> demucsPath;
  std::filesystem::path toolsRoot;
  std::optional<std::filesystem::path> developmentTools;
  // The usual install folders' programs, tried last.
  std::vector<std::filesystem::path> commandLine;

  // This process's: its environment, the tools folder, no development tools (the app ships no
  // resource folder), and /usr/local/bin/demucs then ~/.local/bin/demucs.
  static NativeDemucsPlaces standard();
};

struct NativeVocalSeparation {
  // The user-defaults key of the executable chosen in Settings (a path; "~" allowed).
  static constexpr const char* pathKey = "native.demucs.path";
  static constexpr double separationTimeout = 900;

  // $XDG_DATA_HOME/Vellumbright/Tools.
  static std::filesystem::path toolsRoot();
  // demucs/bin/demucs in the tools folder: the environment that installing makes.
  static std::filesystem::path installedExecutable();
  // The folder named by the first line "vellumbright=<folder>" of ComfyBridge/BRIDGE_VERSION in
  // `resources`, plus "data/tools"; none without such a line or file.
  static std::optional<std::filesystem::path> developmentTools(const std::filesystem::path& resources);

  // The first acceptable candidate (an executable file once "~" is expanded): DEMUCS_PATH, the
  // Settings choice, the installed one, the development tools', then the usual install folders.
  // None when no candidate is; nothing is run.
  static std::optional<NativeDemucs> locate(platform::UserDefaults& defaults,
                                            const NativeDemucsPlaces& places = NativeDemucsPlaces::standard());

  // Made on first use, kept for the process; limit 1.
  static NativeConcurrencyGate& separations();

  // The stem of `input` without voices (music, ambience and effects), made inside `work`, after
  // waiting for the separation slot. Fails with "Vocal removal needs Demucs. Install it in
  // Settings → Vocal Removal." without an installation (before any wait), and as `run` does.
  static std::filesystem::path separate(const std::filesystem::path& input, const std::filesystem::path& work,
                                        const std::optional<NativeDemucs>& demucs, std::stop_token stop = {},
                                        const NativeProcess::Runner& runner = {});
  // Both stems: `vocals` and `music` (without voices). Without an installation: "Reducing music
  // needs Demucs. Install it in Settings → Vocal Removal.".
  struct Stems {
    std::filesystem::path vocals;
    std::filesystem::path music;
  };
  static Stems stems(const std::filesystem::path& input, const std::filesystem::path& work,
                     const std::optional<NativeDemucs>& demucs, std::stop_token stop = {},
                     const NativeProcess::Runner& runner = {});

  // One separation, for a caller that holds the separation slot: writes the input's sound as
  // "render-audio.wav" in `work` (made when missing, with the model caches), runs Demucs on it
  // and returns htdemucs/render-audio/no_vocals.wav; vocals.wav lies beside it. Fails as
  // `writeWAV` does, with "Vocal removal failed: " + the program's failure, and with "Vocal
  // removal returned no music/effects stem. Rendered audio was not mixed." when the stem is
  // missing or no longer than a bare WAV header; a stop request stays platform::TaskCancelled.
  static std::filesystem::path run(const std::filesystem::path& input, const std::filesystem::path& work,
                                   const NativeDemucs& demucs, std::stop_token stop = {},
                                   const NativeProcess::Runner& runner = {});

  // The whole sound of `source` as 16-bit stereo PCM WAV at 44,100 Hz (at least one frame).
  // Fails with "The rendered video has no audio to separate." when it has none, with
  // "The rendered video's length can't be read." when its length is unknown or too long for a
  // WAV file, and with the media reader's failure otherwise.
  static void writeWAV(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::stop_token stop = {});
};

}  // namespace vb

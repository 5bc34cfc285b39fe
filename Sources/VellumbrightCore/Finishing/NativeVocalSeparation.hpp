#pragma once
// Demucs, the locally installed program that splits a track into its voices and everything
// else: finding an installation, checking it, installing it into the app's own Python
// environment, and running it on a render's sound. Separations run one at a time across the
// process (music removal shares the gate), each on its own work folder, which belongs to the
// caller.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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

// How `install` builds the environment and fetches the model; each value is a setting of the
// user defaults.
struct NativeDemucsSetup {
  // The model file the pinned Demucs release loads for "htdemucs", and where it is published.
  static constexpr const char* checkpointName = "955717e8-8726e21a.th";
  static constexpr const char* publishedModelURL =
      "https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/955717e8-8726e21a.th";
  static constexpr const char* pythonKey = "native.demucs.python";
  static constexpr const char* modelURLKey = "native.demucs.modelURL";

  // `pythonKey`: the Python 3 whose venv module makes the environment.
  std::filesystem::path python = "/usr/bin/python3";
  // `modelURLKey`: an https address of the model file.
  std::string modelURL = publishedModelURL;
  // The music-separation download's own settings: the only authorities trusted (none: the
  // system's), the connect limit, and the stall limit (fewer bytes a second than this for
  // that long).
  std::optional<std::filesystem::path> caBundle;
  double connectTimeout = 30;
  double stallSeconds = 60;
  long stallBytesPerSecond = 1024;

  static NativeDemucsSetup settings(platform::UserDefaults& defaults);
};

struct NativeVocalSeparation {
  // The user-defaults key of the executable chosen in Settings (a path; "~" allowed).
  static constexpr const char* pathKey = "native.demucs.path";
  static constexpr double separationTimeout = 900;
  static constexpr double checkTimeout = 120;
  static constexpr double venvTimeout = 600;
  static constexpr double pipUpgradeTimeout = 900;
  static constexpr double packagesTimeout = 3600;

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

  // "Demucs is ready" when the program's help (standard output and error) mentions "two-stems";
  // fails with "This executable does not look like Demucs." otherwise, and with the runner's
  // failure unchanged when "--help" can't run.
  static std::string check(const NativeDemucs& demucs, std::stop_token stop = {},
                           const NativeProcess::Runner& runner = {});

  // Builds the `demucs` environment in the tools folder with the configured Python's venv
  // module, installs the pinned Demucs release into it with the environment's own pip, puts the
  // launcher in place of pip's `demucs` program, makes sure the model file matches the SHA-256
  // recorded at its first download (fetching it again otherwise), and checks the result.
  // `progress` is told each step. Fails with "Demucs installation failed: " + the reason
  // (Python missing, a program's failure, the model download's failure), "Demucs installed,
  // but its executable was not found." when pip leaves no program, `check`'s failure
  // unchanged, and platform::TaskCancelled on a stop request. Nothing installed is removed.
  using InstallProgress = std::function<void(const std::string& line)>;
  static NativeDemucs install(const InstallProgress& progress, std::stop_token stop = {},
                              const NativeProcess::Runner& runner = {},
                              const std::optional<NativeDemucsSetup>& setup = std::nullopt);

  // torch/hub/checkpoints/<checkpointName> in the tools folder, where Demucs looks first; its
  // SHA-256 lies beside it as "<name>.sha256".
  static std::filesystem::path checkpoint();
  // The pinned releases pip is held to, as "constraints.txt" of Resources/Demucs.
  static std::string_view constraints();
  // The launcher that replaces pip's `demucs`, with "@CHECKPOINT_NAME@" for the model file's name.
  static std::string_view launcherTemplate();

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

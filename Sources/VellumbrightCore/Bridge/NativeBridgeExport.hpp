#pragma once
// A ready-to-run copy of the render bridge for the user's own ComfyUI machine: the bridge's files,
// the launcher of that machine's system, a settings file holding the ComfyUI folder and address,
// the port and a fresh API key, and a page of setup steps, in one ZIP at a place the user picks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

enum class NativeBridgePlatform { windows, unix };

struct NativeBridgeLink {
  std::string title;
  std::string url;

  bool operator==(const NativeBridgeLink&) const = default;
};

struct NativeBridgePlatforms {
  // In the order offered.
  static const std::vector<NativeBridgePlatform>& allCases();
  // "windows" or "unix" exactly; none for anything else.
  static std::optional<NativeBridgePlatform> fromRawValue(std::string_view raw);
  static std::string id(NativeBridgePlatform platform);
  static std::string title(NativeBridgePlatform platform);
  static std::string defaultComfyFolder(NativeBridgePlatform platform);
  static std::string archiveName(NativeBridgePlatform platform);
  // The system's three setup pages, then the three both systems share.
  static std::vector<NativeBridgeLink> setupLinks(NativeBridgePlatform platform);
};

struct NativeBridgeExportSettings {
  NativeBridgePlatform platform = NativeBridgePlatform::windows;
  std::string comfyFolder;
  std::string comfyURL = "http://127.0.0.1:8188";
  long long port = 8189;
  bool network = true;
  std::string apiKey;

  // The defaults for `target`, with a fresh key.
  explicit NativeBridgeExportSettings(NativeBridgePlatform target);
};

struct NativeBridgeExport {
  // 48 lower-case hexadecimal digits from the system's secure random source.
  static std::string randomKey();
  // Throws NativeFailure naming the first setting that can't go into the package.
  static void validate(const NativeBridgeExportSettings& settings);
  // The texts of `bridge.env` and `START-HERE.txt`.
  static std::string envFile(const NativeBridgeExportSettings& settings);
  static std::string startHere(const NativeBridgeExportSettings& settings);

  // Moves the finished archive onto the destination, replacing what is there.
  using Place = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Builds the package from the bridge folder `source` and writes it to `to` (owner-only: it
  // holds the key). The archive is written beside `to` and moved over it only when complete, so
  // a failed export leaves an earlier file at `to` as it was; the work folder goes either way.
  // Throws NativeFailure for invalid settings or a bridge folder without its launchers, and the
  // file system's or the archiver's error otherwise. Empty `place`: a rename.
  static void exportPackage(const std::filesystem::path& source, const NativeBridgeExportSettings& settings,
                            const std::filesystem::path& to, const Place& place = {});
};

}  // namespace vb

#pragma once
// Where the program keeps its files on a Linux desktop (the XDG base directories).
#include <filesystem>

namespace vb::platform {

struct AppFolders {
  // $XDG_DATA_HOME/Vellumbright (default ~/.local/share/Vellumbright): the application support folder.
  static std::filesystem::path applicationSupport();
  // $XDG_STATE_HOME/Vellumbright/Logs (default ~/.local/state/Vellumbright/Logs).
  static std::filesystem::path logs();
  // $XDG_CONFIG_HOME/vellumbright (default ~/.config/vellumbright): one JSON file per preference domain.
  static std::filesystem::path preferences();
  // The default media directory: NativeLibrary inside the application support folder.
  static std::filesystem::path defaultMediaDirectory();
  // The user's home folder.
  static std::filesystem::path home();
};

}  // namespace vb::platform

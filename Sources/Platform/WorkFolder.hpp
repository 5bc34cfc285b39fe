#pragma once
// Private scratch folders for work that outside programs share files through. They live under
// a per-user base that only the user can enter ($XDG_RUNTIME_DIR, else
// $XDG_CACHE_HOME/Vellumbright/tmp), never in the shared /tmp, and each is made fresh with a
// name nobody can guess in advance.
#include <filesystem>
#include <string>

namespace vb::platform {

struct WorkFolder {
  // The base folder, made with owner-only permissions when missing. Throws std::runtime_error
  // naming the folder when it can't be made, or when it exists but is not a folder the user owns.
  static std::filesystem::path base();
  // A new empty folder `prefix` + six random characters inside `base()`, owner-only (0700).
  // Throws std::runtime_error naming the base when it can't be made.
  static std::filesystem::path make(const std::string& prefix);
};

}  // namespace vb::platform

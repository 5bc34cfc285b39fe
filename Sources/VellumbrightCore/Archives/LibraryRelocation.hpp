#pragma once
// Verified copies of a media library or a book's folder to a new place. The source is never
// changed: everything is copied, then every file of the copy is checked against its source.
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Uuid.hpp"

namespace vb {

struct NativeLibrary {
  // Copies the library folder `from` into the empty folder `to` outside it, through a hidden
  // `.vellumbright-copy-<UUID>` folder inside `to`, and checks the copy. Library files
  // (`Library/*.sqlite3`) are copied as one consistent snapshot each through SQLite's backup,
  // even while an engine writes them, and checked with SQLite's integrity check; every other
  // file is checked by SHA-256. A library folder that does not exist yet leaves `to` empty.
  // Blocking: run it away from the engine's lock; it takes none.
  static void relocate(const std::filesystem::path& from, const std::filesystem::path& to,
                       const platform::UuidFunction& uuid = {});
  // Copies the file or folder tree `from` to `to` (which must not exist) and checks every file
  // by SHA-256; a copy that differs, or that fails half-way, is removed again. `copy` replaces
  // the plain recursive copy (tests).
  static void copyVerified(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& copy = {});

 private:
  static void copyLibrary(const std::filesystem::path& from, const std::filesystem::path& to,
                          const platform::UuidFunction& uuid);
  // SHA-256 of the whole file, read in 1 MiB pieces.
  static std::string digest(const std::filesystem::path& file);
  friend struct NativeLibraryTesting;
};

}  // namespace vb

/*
 * Builds each folder path from an environment variable or, failing that, from a default under the
 * home folder. Paths are computed anew on each call and nothing is created on disk. With
 * XDG_DATA_HOME=/srv/data, application support is /srv/data/Vellumbright.
 */
#include "Platform/AppFolders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vb::platform {
namespace {

std::filesystem::path fromEnvironment(const char* name, const char* fallbackUnderHome) {
  const char* value = std::getenv(name);
  // The base-directory rules ignore relative values.
  if (value && *value && value[0] == '/') return value;
  return AppFolders::home() / fallbackUnderHome;
}

}  // namespace

// Tries HOME, then the account's entry in the user database, so it still answers when HOME is
// unset or empty.
std::filesystem::path AppFolders::home() {
  if (const char* value = std::getenv("HOME"); value && *value) return value;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/tmp";
}

std::filesystem::path AppFolders::applicationSupport() {
  return fromEnvironment("XDG_DATA_HOME", ".local/share") / "Vellumbright";
}

std::filesystem::path AppFolders::logs() {
  return fromEnvironment("XDG_STATE_HOME", ".local/state") / "Vellumbright" / "Logs";
}

std::filesystem::path AppFolders::preferences() {
  return fromEnvironment("XDG_CONFIG_HOME", ".config") / "vellumbright";
}

std::filesystem::path AppFolders::defaultMediaDirectory() {
  return applicationSupport() / "NativeLibrary";
}

}  // namespace vb::platform

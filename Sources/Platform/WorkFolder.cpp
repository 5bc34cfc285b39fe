#include "Platform/WorkFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Platform/AppFolders.hpp"

namespace vb::platform {

namespace {

std::runtime_error failure(const std::filesystem::path& folder, const std::string& reason) {
  return std::runtime_error("Could not prepare the work folder " + folder.string() + ": " + reason + ".");
}

// The folder exists as a real folder of this user (not a link); with `tighten`, access for
// others is taken away, otherwise it must already have none.
void checkPrivate(const std::filesystem::path& folder, bool tighten) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throw failure(folder, std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) throw failure(folder, "it is not a folder");
  if (info.st_uid != ::getuid()) throw failure(folder, "it belongs to another user");
  if ((info.st_mode & 077) == 0) return;
  if (!tighten) throw failure(folder, "others can open it");
  if (::chmod(folder.c_str(), 0700) != 0) throw failure(folder, std::strerror(errno));
}

}  // namespace

std::filesystem::path WorkFolder::base() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    // The session's own runtime folder, when it is what it should be; otherwise the cache's.
    try {
      checkPrivate(runtime, false);
      return runtime;
    } catch (const std::runtime_error&) {
    }
  }
  std::filesystem::path cache;
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value && value[0] == '/') {
    cache = value;
  } else {
    cache = AppFolders::home() / ".cache";
  }
  const std::filesystem::path folder = cache / "Vellumbright" / "tmp";
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) throw failure(folder, error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw failure(folder, std::strerror(errno));
  checkPrivate(folder, true);
  return folder;
}

std::filesystem::path WorkFolder::make(const std::string& prefix) {
  const std::filesystem::path parent = base();
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw failure(parent, std::strerror(errno));
  return pattern;
}

}  // namespace vb::platform

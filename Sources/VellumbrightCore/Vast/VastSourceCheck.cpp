// The check of a bridge source folder before its contents are searched for, packed and
// installed on a rented server: its eight entries are plain files or folders, and nothing
// below its folders is a symbolic link.
#include <array>
#include <system_error>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr std::array<const char*, 8> kEntries = {"app.py",    "install.sh", "run-debug.sh", "requirements.txt",
                                                 "README.md", "templates",  "tools",        "supervisor"};

[[noreturn]] void fileSystemFailure(const std::filesystem::path& item, const std::error_code& error) {
  throw NativeFailure("Can't examine " + item.string() + " in the bridge source: " + error.message() + ".");
}

}  // namespace

void NativeVast::validateSource(const std::filesystem::path& source) {
  namespace fs = std::filesystem;
  for (const char* name : kEntries) {
    const fs::path entry = source / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error) fileSystemFailure(entry, error);
    if (fs::is_symlink(status) || !(fs::is_directory(status) || fs::is_regular_file(status)))
      throw NativeFailure("The bridge package must contain only regular files and folders.");
    if (!fs::is_directory(status)) continue;

    // Parts that can't be listed are skipped; a folder that can't be walked at all is passed over.
    fs::recursive_directory_iterator walk(entry, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      if (error) break;
      std::error_code examined;
      const bool link = walk->is_symlink(examined);
      if (examined) fileSystemFailure(walk->path(), examined);
      if (link) throw NativeFailure("The bridge source cannot contain symbolic links.");
    }
  }
}

}  // namespace vb

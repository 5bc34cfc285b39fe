#include "VellumbrightCore/Books/BookFolderMove.hpp"

#include <system_error>

namespace vb {

void moveOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  std::error_code moveError;
  fs::rename(source, destination, moveError);
  if (!moveError) return;
  fs::copy(source, destination, fs::copy_options::recursive);
  std::error_code ignored;
  fs::remove_all(source, ignored);
}

}  // namespace vb

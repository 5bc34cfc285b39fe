#include "Platform/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Platform/Uuid.hpp"

namespace vb::platform {

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  auto temporary = target.parent_path() / ("." + target.filename().string() + "." + Uuid::make() + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(errno));
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(saved));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(saved));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(saved));
  }
}

}  // namespace vb::platform

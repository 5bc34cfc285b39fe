/*
 * Writes and copies files so that a target name appears only once its content is complete. Content
 * first goes to a hidden, uniquely named file in the target's folder, and a rename then puts it in
 * place; staying in one folder keeps that rename within one file system. PendingFile does this for
 * content produced in pieces and needs a final commit, while the free functions do it in one call.
 * They differ in whether an existing target is replaced or refused.
 */
#include "Platform/AtomicFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <stdexcept>
#include <unistd.h>

#include "Platform/Uuid.hpp"

namespace vb::platform {
namespace {

constexpr std::size_t bufferSize = 64 * 1024;

}  // namespace

// A failure to create the parent folders is not reported here, as the open that follows then fails
// with the reason. The descriptor is closed at once, since each write reopens the file by name.
// `mode` applies to the temporary file and stays with it through the rename.
PendingFile::PendingFile(const std::filesystem::path& target, mode_t mode) : target_(target) {
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  temporary_ = target.parent_path() / ("." + target.filename().string() + "." + Uuid::make() + ".tmp");
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(errno);
  ::close(fd);
  buffer_.reserve(bufferSize);
}

// Without a successful commit the temporary file is removed and the target stays as it was.
PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temporary_.c_str());
}

void PendingFile::fail(int error) const {
  throw std::runtime_error("Couldn't write " + target_.string() + ": " + std::strerror(error));
}

// Writes at an explicit position and leaves size_ to the caller. The file is opened without
// O_CREAT, so writing after it was renamed or removed throws instead of starting a new one.
void PendingFile::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      const int saved = errno;
      ::close(fd);
      fail(saved);
    }
    data += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) fail(errno);
}

// size_ counts only bytes already in the file, so it is also the position where the buffer
// belongs.
void PendingFile::writeBuffer() {
  if (buffer_.empty()) return;
  writeAt(size_, buffer_.data(), buffer_.size());
  size_ += buffer_.size();
  buffer_.clear();
}

// Keeps small pieces together and the bytes in order. With 60,000 buffered, adding 10,000 would
// pass 65,536, so the 60,000 are written and the 10,000 start a new buffer. A piece of at least a
// full buffer that doesn't fit goes straight to the file.
void PendingFile::append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= bufferSize) {
    buffer_.append(bytes);
    return;
  }
  writeBuffer();
  if (bytes.size() >= bufferSize) {
    writeAt(size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  } else {
    buffer_.append(bytes);
  }
}

// Feeds one shared block of zeros through append: 150,000 zeros go as 65,536, 65,536 and 18,928.
void PendingFile::appendZeros(std::uint64_t count) {
  static const std::string zeros(bufferSize, '\0');
  while (count > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    append(std::string_view(zeros.data(), part));
    count -= part;
  }
}

// The buffer is written first, because `offset` may point into bytes still held there, and a later
// flush would undo the change. Taking the maximum keeps the append position at the end after a
// change further back.
void PendingFile::overwrite(std::uint64_t offset, std::string_view bytes) {
  writeBuffer();
  writeAt(offset, bytes.data(), bytes.size());
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
}

void PendingFile::commit(bool flush) {
  writeBuffer();
  // The sync comes before the rename, so that after a crash the target name should not refer to
  // data that never reached the disk.
  if (flush) {
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    if (::fsync(fd) != 0) {
      const int saved = errno;
      ::close(fd);
      fail(saved);
    }
    if (::close(fd) != 0) fail(errno);
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  committed_ = true;
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  PendingFile file(target, mode);
  file.append(bytes);
  file.commit(true);
}

namespace {

std::filesystem::path hiddenBeside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + Uuid::make() + ".part");
}

// Moves `hidden` to `target` unless something is there already; removes `hidden` on failure.
void placeWithoutReplacing(const std::filesystem::path& hidden, const std::filesystem::path& target) {
  // The kernel checks for an existing target and moves the file in one step, so a file created by
  // another process in between is not replaced.
  if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(hidden.c_str());
    throw std::filesystem::filesystem_error("Couldn't create the file", target,
                                            std::error_code(error, std::generic_category()));
  }
}

}  // namespace

void copyFileWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  const auto hidden = hiddenBeside(target);
  std::error_code error;
  std::filesystem::copy_file(source, hidden, error);
  if (error) {
    ::unlink(hidden.c_str());
    throw std::filesystem::filesystem_error("Couldn't copy the file", source, target, error);
  }
  placeWithoutReplacing(hidden, target);
}

// Differs from copyFileWithoutReplacing in the last step: a plain rename replaces an existing
// target in one step, so readers see either the old file or the new one.
void copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  const auto hidden = hiddenBeside(target);
  std::error_code error;
  std::filesystem::copy_file(source, hidden, error);
  if (error) {
    ::unlink(hidden.c_str());
    throw std::filesystem::filesystem_error("Couldn't copy the file", source, target, error);
  }
  if (::rename(hidden.c_str(), target.c_str()) != 0) {
    const int failure = errno;
    ::unlink(hidden.c_str());
    throw std::filesystem::filesystem_error("Couldn't replace the file", target,
                                            std::error_code(failure, std::generic_category()));
  }
}

void writeFileWithoutReplacing(const std::filesystem::path& target, std::string_view bytes) {
  const auto hidden = hiddenBeside(target);
  // Always throws, so the code after each call runs only on success. The error number is passed by
  // value, so the unlink can't change it.
  auto fail = [&](int error) {
    ::unlink(hidden.c_str());
    throw std::filesystem::filesystem_error("Couldn't write the file", target,
                                            std::error_code(error, std::generic_category()));
  };
  const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const int error = errno;
      ::close(fd);
      fail(error);
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) fail(errno);
  placeWithoutReplacing(hidden, target);
}

}  // namespace vb::platform

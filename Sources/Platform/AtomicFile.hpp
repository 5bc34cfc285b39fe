#pragma once
// Writes a whole file under a temporary name beside the target, then moves it into place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vb::platform {

// Throws std::runtime_error naming the file when any step fails; the target is then untouched.
// The file reaches the disk before it replaces the target, so user data survives a power cut.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// Copies or writes a whole file under a hidden name beside `target` and moves it into place only
// while the name is still free, so an existing file is never replaced and no reader sees a
// partial file. Neither waits for the disk: they make copies and exports that can be made again.
// Throws std::filesystem::filesystem_error (EEXIST when the name is taken); the hidden file is
// gone then.
void copyFileWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& target);
void writeFileWithoutReplacing(const std::filesystem::path& target, std::string_view bytes);
// Copies a whole file under a hidden name beside `target` and renames it over `target`, so a file
// already there is replaced in one step, or, on failure, left as it was. Throws
// std::filesystem::filesystem_error; the hidden file is gone then.
void copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target);

// A file written piece by piece under a temporary name beside the target (its folder is made
// when missing) and moved into place by `commit`. Destroyed before that, it removes the
// temporary file and leaves the target untouched. Writes are gathered in a small buffer, and
// the file is open only while one is written out, so any number can wait at once. Failures are
// std::runtime_error naming the target.
class PendingFile {
 public:
  explicit PendingFile(const std::filesystem::path& target, mode_t mode = 0644);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void append(std::string_view bytes);
  void appendZeros(std::uint64_t count);
  // Replaces bytes already appended, from `offset` on.
  void overwrite(std::uint64_t offset, std::string_view bytes);
  // Moves the file into place. `flush` makes it reach the disk first, as user data needs. Media
  // made again from their source when lost (take clips, transcription chunks) skip it, which
  // would cost more than making them: a failure or a crash of the program still leaves the old
  // file or the new one, never a partial one.
  void commit(bool flush);

 private:
  void writeAt(std::uint64_t offset, const char* data, std::size_t size);
  void writeBuffer();
  [[noreturn]] void fail(int error) const;

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::uint64_t size_ = 0;  // bytes in the file, not counting the buffer
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace vb::platform

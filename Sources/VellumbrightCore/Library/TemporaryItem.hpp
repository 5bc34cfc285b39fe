#pragma once
// Scope helpers of the archive and copy operations: a hidden work item that is removed on every
// way out, and a stretch of blocking file work during which the engine serves other callers.
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "VellumbrightCore/Library/FairMutex.hpp"

namespace vb {

// Removes the file or folder at `path` (whatever exists there by then) when the scope ends,
// ignoring failures; `release()` keeps it.
class TemporaryItem {
 public:
  explicit TemporaryItem(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryItem() {
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TemporaryItem(const TemporaryItem&) = delete;
  TemporaryItem& operator=(const TemporaryItem&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Releases the engine's lock for the scope when this call took it (a caller that already held
// it keeps it), and takes it back, in arrival order, at the end.
class EngineLockRelease {
 public:
  explicit EngineLockRelease(std::unique_lock<FairMutex>& lock) : lock_(lock), released_(lock.owns_lock()) {
    if (released_) lock_.unlock();
  }
  ~EngineLockRelease() {
    if (released_) lock_.lock();
  }
  EngineLockRelease(const EngineLockRelease&) = delete;
  EngineLockRelease& operator=(const EngineLockRelease&) = delete;

 private:
  std::unique_lock<FairMutex>& lock_;
  bool released_;
};

}  // namespace vb

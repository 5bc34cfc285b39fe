#include "VellumbrightCore/Library/FairMutex.hpp"

namespace vb {

void FairMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
  holder_.store(std::this_thread::get_id());
}

bool FairMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != nextTicket_) return false;
  ++nextTicket_;
  holder_.store(std::this_thread::get_id());
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    holder_.store(std::thread::id());
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FairMutex::queued() {
  std::lock_guard guard(mutex_);
  return nextTicket_ - serving_;
}

bool FairMutex::heldByCurrentThread() const { return holder_.load() == std::this_thread::get_id(); }

}  // namespace vb

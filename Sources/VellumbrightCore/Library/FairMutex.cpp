#include "VellumbrightCore/Library/FairMutex.hpp"

namespace vb {

void FairMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != nextTicket_) return false;
  ++nextTicket_;
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FairMutex::queued() {
  std::lock_guard guard(mutex_);
  return nextTicket_ - serving_;
}

}  // namespace vb

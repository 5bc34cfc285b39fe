#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

#include "Platform/Wait.hpp"

namespace vb {

NativeConcurrencyGate::NativeConcurrencyGate(int limit) : limit_(limit < 1 ? 1 : limit) {}

int NativeConcurrencyGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void NativeConcurrencyGate::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) throw platform::TaskCancelled();
  // Wakes on a release or on the stop request, whichever comes first.
  if (!freed_.wait(lock, stop, [&] { return active_ < limit_; })) throw platform::TaskCancelled();
  ++active_;
}

void NativeConcurrencyGate::release() {
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
  }
  freed_.notify_one();
}

}  // namespace vb

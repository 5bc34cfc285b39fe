#include "Platform/Wait.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Clock.hpp"

namespace vb::platform {

void waitFor(double seconds, std::stop_token stop) {
  if (stop.stop_requested()) throw TaskCancelled();
  if (!(seconds > 0)) return;
  // Deadlines are taken on CLOCK_BOOTTIME; the condition variable only bounds each nap, so a
  // suspend in the middle of the wait still counts towards it.
  const double deadline = Clock::uptime() + seconds;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    double left = deadline - Clock::uptime();
    if (left <= 0) return;
    double nap = left < 1.0 ? left : 1.0;
    wake.wait_for(lock, stop, std::chrono::duration<double>(nap), [] { return false; });
    if (stop.stop_requested()) throw TaskCancelled();
  }
}

}  // namespace vb::platform

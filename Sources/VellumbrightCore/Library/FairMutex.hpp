#pragma once
// A mutex that admits waiters in the order they arrived, so engine calls enter one at a time
// in arrival order, as on a serial executor. Not recursive.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vb {

class FairMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Holders and waiters together; lets callers see that a waiter has taken its place.
  std::uint64_t queued();
  // True when the calling thread is the holder: lets an object whose public calls lock it skip
  // locking again for a call made while its caller already holds it.
  bool heldByCurrentThread() const;

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace vb

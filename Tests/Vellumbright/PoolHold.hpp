#pragma once

#include <memory>
#include <semaphore>

#include <QThreadPool>

namespace vb::test {

// Keeps every thread of a pool busy until released, so an engine call started meanwhile waits and the
// in-between state it leaves on screen can be looked at however fast the engine would have answered.
class PoolHold {
 public:
  explicit PoolHold(QThreadPool* pool) : threads_(pool->maxThreadCount()) {
    // Shared with the threads: one may still be leaving acquire() when the hold is gone.
    for (int i = 0; i < threads_; ++i) pool->start([gate = gate_] { gate->acquire(); });
  }
  ~PoolHold() { release(); }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  void release() {
    if (threads_ == 0) return;
    gate_->release(threads_);
    threads_ = 0;
  }

 private:
  std::shared_ptr<std::counting_semaphore<>> gate_ = std::make_shared<std::counting_semaphore<>>(0);
  int threads_;
};

}  // namespace vb::test

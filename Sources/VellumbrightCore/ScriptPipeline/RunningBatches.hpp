#pragma once
// The batches of one fanned-out request, each on a thread of its own: the caller starts them a
// few at a time and takes what each ended with in the order they finish. When the set goes, the
// batches' stop source is told to stop before the threads still running are joined, so a caller
// that leaves early never waits for a batch to finish its request.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/TaskContext.hpp"

namespace vb {

template <class Outcome>
class RunningBatches {
 public:
  // `group` stops the batches' requests; it must outlive the set.
  explicit RunningBatches(std::stop_source& group) : group_(group) {}
  ~RunningBatches() { group_.request_stop(); }
  RunningBatches(const RunningBatches&) = delete;
  RunningBatches& operator=(const RunningBatches&) = delete;

  // Starts batch `index` on a thread of its own that carries the calling task's values. `work`
  // gives the batch's outcome and must not throw; what it uses must outlive the set.
  template <class Work>
  void start(std::size_t index, Work work) {
    running_.emplace(index, spawn([this, index, work = std::move(work)]() mutable {
      Outcome outcome = work();
      std::lock_guard hold(mutex_);
      finished_.emplace_back(index, std::move(outcome));
      ready_.notify_all();
    }));
  }

  std::size_t size() const { return running_.size(); }
  bool empty() const { return running_.empty(); }
  // The batches still running, in index order.
  std::vector<std::size_t> indices() const {
    std::vector<std::size_t> list;
    for (const auto& batch : running_) list.push_back(batch.first);
    return list;
  }

  // Waits for the next batch to finish and joins its thread: its index and outcome.
  std::pair<std::size_t, Outcome> next() {
    std::unique_lock hold(mutex_);
    ready_.wait(hold, [this] { return !finished_.empty(); });
    std::pair<std::size_t, Outcome> done = std::move(finished_.front());
    finished_.pop_front();
    hold.unlock();
    running_.at(done.first).join();
    running_.erase(done.first);
    return done;
  }

  // Stops the batches still running, joins them and drops what they end with.
  void abandon() {
    group_.request_stop();
    for (auto& batch : running_) batch.second.join();
    running_.clear();
  }

 private:
  std::stop_source& group_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, Outcome>> finished_;
  // Last, so its threads are joined before the queue they post to goes.
  std::map<std::size_t, std::jthread> running_;
};

}  // namespace vb

#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

struct RenderWorkerPool::State {
  std::size_t limit = 0;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping, and nothing is left to do
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
      }
      lock.lock();
    }
  }
};

RenderWorkerPool::RenderWorkerPool(std::size_t limit) : state_(std::make_unique<State>()) {
  state_->limit = limit == 0 ? 1 : limit;
}

RenderWorkerPool::~RenderWorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->ready.notify_all();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

void RenderWorkerPool::post(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(work));
  // Counting queued work against idle threads: two posts in a row must not share one thread.
  if (state_->queue.size() > state_->idle && state_->threads.size() < state_->limit) {
    State* state = state_.get();
    state_->threads.emplace_back([state] { state->run(); });
  } else {
    state_->ready.notify_one();
  }
}

std::size_t RenderWorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

WorkingOnJob::~WorkingOnJob() {
  try {
    auto guard = engine.serialise();
    engine.state<RenderWorkers>().working.erase(id);
  } catch (...) {
  }
}

void startRenderWorker(NativeEngine& engine, const std::string& jobID, std::function<void(std::stop_token)> body,
                       std::function<void(RenderWorkers&)> finally) {
  auto guard = engine.serialise();
  RenderWorkers& workers = engine.state<RenderWorkers>();
  if (!workers.pool) workers.pool = std::make_unique<RenderWorkerPool>();
  auto task = std::make_shared<std::packaged_task<void()>>(
      [&engine, jobID, body = std::move(body), finally = std::move(finally), stop = workers.stop.get_token()] {
        try {
          body(stop);
        } catch (...) {
        }
        auto guard = engine.serialise();
        RenderWorkers& state = engine.state<RenderWorkers>();
        state.tasks.erase(jobID);
        if (finally) finally(state);
      });
  workers.tasks[jobID] = task->get_future().share();
  workers.pool->post([task] { (*task)(); });
}

void waitForRenderWorkers(NativeEngine& engine) noexcept {
  try {
    std::vector<std::shared_future<void>> snapshot;
    {
      auto guard = engine.serialise();
      for (const auto& [id, task] : engine.state<RenderWorkers>().tasks) snapshot.push_back(task);
    }
    for (const auto& task : snapshot)
      if (task.valid()) task.wait();
  } catch (...) {
  }
}

void stopRenderWorkers(NativeEngine& engine) noexcept {
  try {
    std::vector<std::shared_future<void>> tasks;
    {
      auto guard = engine.serialise();
      RenderWorkers& workers = engine.state<RenderWorkers>();
      for (const auto& [key, task] : workers.tasks) tasks.push_back(task);
      // Every task is told to stop before the first is waited for, so they wind down together;
      // tasks of a later connection get a token of their own.
      workers.stop.request_stop();
      workers.stop = std::stop_source();
    }
    for (const auto& task : tasks)
      if (task.valid()) task.wait();
  } catch (...) {
  }
}

}  // namespace vb

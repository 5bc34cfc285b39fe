#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

struct RenderTask::Thread {
  std::jthread thread;
  std::thread::id id;
  std::stop_source stop;
  std::mutex joining;

  ~Thread() {
    if (!thread.joinable()) return;
    // The last copy can be dropped by the task itself (it removes its own entry when it ends):
    // a thread cannot wait for itself, and it is about to end anyway.
    if (id == std::this_thread::get_id()) {
      thread.detach();
    } else {
      stop.request_stop();
      thread.join();
    }
  }
};

RenderTask::RenderTask(std::function<void(std::stop_token)> body) : thread_(std::make_shared<Thread>()) {
  thread_->thread = std::jthread(std::move(body));
  thread_->id = thread_->thread.get_id();
  thread_->stop = thread_->thread.get_stop_source();
}

void RenderTask::cancel() {
  if (thread_) thread_->stop.request_stop();
}

void RenderTask::join() {
  if (!thread_ || thread_->id == std::this_thread::get_id()) return;
  std::lock_guard guard(thread_->joining);
  if (thread_->thread.joinable()) thread_->thread.join();
}

void stopRenderWorkers(NativeEngine& engine) noexcept {
  try {
    std::vector<RenderTask> tasks;
    {
      auto guard = engine.serialise();
      for (auto& [key, task] : engine.state<RenderWorkers>().tasks) tasks.push_back(task);
    }
    // Every task is told to stop before the first is waited for, so they wind down together.
    for (auto& task : tasks) task.cancel();
    for (auto& task : tasks) task.join();
  } catch (...) {
  }
}

}  // namespace vb

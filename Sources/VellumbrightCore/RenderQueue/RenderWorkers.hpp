#pragma once
// The render tasks that are running for an open library, one per render submission or job,
// under a text key. Closing the engine cancels every task and then waits for each to end.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

namespace vb {

class NativeEngine;

// One running task on a thread of its own. Copies share the task. The body gets a stop token
// and must return soon after a stop is requested or the engine starts closing.
class RenderTask {
 public:
  RenderTask() = default;
  explicit RenderTask(std::function<void(std::stop_token)> body);

  // Asks the body to stop; returns at once.
  void cancel();
  // Waits until the body has returned. Returns at once for an empty task, and when called from
  // the task's own thread (a task that closes the engine must not wait for itself).
  void join();
  bool valid() const { return thread_ != nullptr; }

 private:
  struct Thread;
  std::shared_ptr<Thread> thread_;
};

// Engine state, reached with `engine.state<RenderWorkers>()` while holding the engine's lock.
struct RenderWorkers {
  // The hold of a server that gets no new work until someone lifts it: 1 January 4001, in
  // seconds since 1970, later than any clock reading.
  static constexpr double heldIndefinitely = 64092211200.0;

  // One running worker per job id: a server action, a status check or a submission.
  std::map<std::string, RenderTask> tasks;
  // Jobs whose submission task is running.
  std::set<std::string, std::less<>> submitting;
  // Jobs a submission or a status check is changing right now; the pump leaves them alone.
  std::set<std::string, std::less<>> working;
  // Servers held back until the time (seconds since 1970).
  std::map<std::string, double, std::less<>> unavailable;
  // A pump pass is running; a second call meanwhile does nothing.
  bool pumping = false;
  // A status check finished a job since the current pass began.
  bool completedSincePump = false;
  // The idle check of a rented server is running.
  bool vastIdleCleanup = false;
};

// Tells every task of the engine's RenderWorkers to stop, then waits for each in turn, so they
// wind down together. Called without the engine's lock, after the engine started closing: a
// task may use the engine while it ends. Never throws.
void stopRenderWorkers(NativeEngine& engine) noexcept;

}  // namespace vb

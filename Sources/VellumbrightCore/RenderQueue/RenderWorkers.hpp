#pragma once
// The render tasks that are running for an open library, one per job id: a server action, a
// status check or a submission. They run on a pool of threads the engine keeps; closing the
// engine tells every task to stop and waits for each to end.
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

namespace vb {

class NativeEngine;

// Threads that run render tasks. A thread is started when work arrives and none is free, up to
// `limit`, and kept until the pool goes; work beyond that waits its turn.
class RenderWorkerPool {
 public:
  // Room for every worker the pump registers at once (32) and a few ending meanwhile.
  static constexpr std::size_t defaultLimit = 40;

  explicit RenderWorkerPool(std::size_t limit = defaultLimit);
  // Runs the work still queued, then joins every thread.
  ~RenderWorkerPool();
  RenderWorkerPool(const RenderWorkerPool&) = delete;
  RenderWorkerPool& operator=(const RenderWorkerPool&) = delete;

  void post(std::function<void()> work);
  std::size_t threads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Engine state, reached with `engine.state<RenderWorkers>()` while holding the engine's lock.
struct RenderWorkers {
  // The hold of a server that gets no new work until someone lifts it: 1 January 4001, in
  // seconds since 1970, later than any clock reading.
  static constexpr double heldIndefinitely = 64092211200.0;

  // One running worker per job id; the worker removes its entry, holding the engine's lock, as
  // its last step, and its future is ready once it has.
  std::map<std::string, std::shared_future<void>> tasks;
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

  // Tells the tasks of this connection to stop; a new one is made when the engine closes.
  std::stop_source stop;
  // Made with the first task. Declared last: its threads end before the bookkeeping goes.
  std::unique_ptr<RenderWorkerPool> pool;
};

// Takes a job out of `working` on every way out of the task that put it there; never throws.
struct WorkingOnJob {
  NativeEngine& engine;
  std::string id;
  ~WorkingOnJob();
};

// Starts `body` on the engine's pool under `jobID` in `tasks`. Call holding the engine's lock.
// The body gets the connection's stop token and must return soon after a stop is requested;
// whatever it throws is dropped. Its last step, holding the engine's lock, removes the entry
// and runs `finally` (which must not throw).
void startRenderWorker(NativeEngine& engine, const std::string& jobID, std::function<void(std::stop_token)> body,
                       std::function<void(RenderWorkers&)> finally = {});

// Waits, without the engine's lock, for every task registered when it was called; tasks started
// meanwhile are not awaited. Never throws.
void waitForRenderWorkers(NativeEngine& engine) noexcept;

// Tells every task of the engine's RenderWorkers to stop, then waits for each in turn, so they
// wind down together. Called without the engine's lock, after the engine started closing: a
// task may use the engine while it ends. Never throws.
void stopRenderWorkers(NativeEngine& engine) noexcept;

}  // namespace vb

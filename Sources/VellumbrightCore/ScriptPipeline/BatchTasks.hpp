#pragma once
// The pieces a fanned-out pass of a script run shares: a queue that hands finished groups from
// their threads to the pass, a context for the group requests that stops with the run and when
// the pass gives up early, and the kind of a group's failure.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Wait.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

// Finished group requests, handed from their threads to the pass in the order they ended.
struct FinishedBatches {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<BatchResult, std::exception_ptr>> results;

  void post(BatchResult result, std::exception_ptr error) {
    {
      std::lock_guard guard(lock);
      results.emplace_back(std::move(result), std::move(error));
    }
    ready.notify_all();
  }
  std::pair<BatchResult, std::exception_ptr> next() {
    std::unique_lock guard(lock);
    ready.wait(guard, [&] { return !results.empty(); });
    auto result = std::move(results.front());
    results.pop_front();
    return result;
  }
};

// The run's context for a group request: it stops with `children`, which the pass stops
// whenever the run stops or the pass leaves early.
inline ScriptContext batchContext(const ScriptContext& run, std::stop_source& children) {
  ScriptContext context = run;
  context.stop = children.get_token();
  context.wait = [wait = run.wait, stop = children.get_token()](double seconds) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    if (wait) wait(seconds);
    if (stop.stop_requested()) throw platform::TaskCancelled();
  };
  return context;
}

// The threads of a pass's group requests and the context they run in. The requests stop with
// the run, and when the pass leaves they are stopped before their threads are joined.
struct BatchThreads {
  struct Relay {
    std::stop_source* children;
    void operator()() const { children->request_stop(); }
  };

  explicit BatchThreads(const ScriptContext& run)
      : relay(run.stop, Relay{&children}), context(batchContext(run, children)) {}
  ~BatchThreads() { children.request_stop(); }
  BatchThreads(const BatchThreads&) = delete;
  BatchThreads& operator=(const BatchThreads&) = delete;

  std::stop_source children;
  std::stop_callback<Relay> relay;
  const ScriptContext context;
  std::vector<std::jthread> threads;
};

inline bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::TaskCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The error a failed group request ended with, unwrapped from its BatchError.
inline std::exception_ptr batchCause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BatchError& wrapped) {
    return wrapped.error;
  } catch (...) {
    return error;
  }
}

}  // namespace vb

#pragma once
// Waiting that a task can cancel. Long operations take a `WaitFunction` so tests record the
// waits instead of sleeping; production passes `waitFor`.
#include <exception>
#include <functional>
#include <stop_token>

namespace vb::platform {

// Thrown when a task is cancelled while it waits (or between steps of a long operation).
struct TaskCancelled : std::exception {
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

using WaitFunction = std::function<void(double seconds, std::stop_token stop)>;

// Sleeps `seconds` on the monotonic clock that keeps counting while the computer sleeps.
// Returns early with TaskCancelled when `stop` is requested; a negative or zero wait only checks
// for cancellation.
void waitFor(double seconds, std::stop_token stop = {});

}  // namespace vb::platform

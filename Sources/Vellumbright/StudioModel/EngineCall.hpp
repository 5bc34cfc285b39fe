#pragma once
// Runs one engine operation on a worker thread and brings its outcome back to the main thread.
// Exceptions are caught on the worker, at the thread boundary, and come back as a sentence.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct CallFailure {
  enum class Kind { other, leaseBusy, leaseLost };
  Kind kind = Kind::other;
  std::string message;
  double secondsLeft = 0;  // for leaseBusy
};

template <class T>
struct CallResult {
  std::optional<T> value;
  std::optional<CallFailure> failure;
  bool ok() const { return !failure.has_value(); }
};

template <class F>
using CallValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

// The catch at the thread boundary: what the user would read for any exception.
template <class F>
CallResult<CallValue<F>> callCaught(F& operation) {
  CallResult<CallValue<F>> result;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      operation();
      result.value = std::monostate{};
    } else {
      result.value = operation();
    }
  } catch (const NativeLeaseBusy& busy) {
    result.failure = CallFailure{CallFailure::Kind::leaseBusy, busy.what(), busy.secondsLeft};
  } catch (const NativeLeaseLost& lost) {
    result.failure = CallFailure{CallFailure::Kind::leaseLost, lost.what(), 0};
  } catch (const NativeFailure& failure) {
    result.failure = CallFailure{CallFailure::Kind::other, failure.message, 0};
  } catch (const std::exception& error) {
    result.failure = CallFailure{CallFailure::Kind::other, error.what(), 0};
  } catch (...) {
    result.failure = CallFailure{CallFailure::Kind::other, "The engine operation failed.", 0};
  }
  return result;
}

// The awaiting coroutine resumes on the main thread through a watcher made there. The caller
// must check that its receiver still exists before it touches it.
template <class F>
QCoro::Task<CallResult<CallValue<F>>> callEngine(QThreadPool* pool, F operation) {
  auto future = QtConcurrent::run(pool, [operation = std::move(operation)]() mutable {
    return callCaught(operation);
  });
  co_return co_await future;
}

}  // namespace vb

#pragma once
// Every engine call the studio makes goes through `awaitEngine`: the call runs on a worker pool,
// its exceptions are caught there, at the thread boundary, and its outcome comes back to the
// main thread only while the object that asked for it still exists.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <QPointer>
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
using CallValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// The catch at the thread boundary: what the user would read for any exception.
template <class F>
CallResult<CallValue<F>> callCaught(F& operation) {
  CallResult<CallValue<F>> result;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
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

// What an awaited engine call brings back: the value, or the failure with its sentence for the
// caller's failure path. `dropped` when the receiver was destroyed while the call ran: then the
// caller returns without touching it (the outcome stays readable, for giving back what the call
// took), and neither `ok()` nor a failure is reported.
template <class T>
struct EngineReply {
  std::optional<T> value;
  std::optional<CallFailure> failure;
  bool dropped = false;
  bool ok() const { return !dropped && value.has_value(); }
  bool failed() const { return !dropped && failure.has_value(); }
};

namespace detail {

template <class Call>
QCoro::Task<EngineReply<CallValue<Call>>> awaitOnPool(QPointer<QObject> receiver, QThreadPool* pool, Call call) {
  // The outcome is handed over in place: a future's result is read back as a copy, and a window of
  // takes or a chapter list would be copied and freed again on the main thread for every call.
  auto outcome = std::make_shared<CallResult<CallValue<Call>>>();
  // The watcher behind this future is made here, on the main thread, so the coroutine resumes there.
  auto future = QtConcurrent::run(pool, [call = std::move(call), outcome]() mutable { *outcome = callCaught(call); });
  co_await future;
  EngineReply<CallValue<Call>> reply;
  reply.dropped = !receiver;
  reply.failure = std::move(outcome->failure);
  if (!reply.failure) reply.value = std::move(outcome->value);
  co_return reply;
}

}  // namespace detail

// Runs `function(*engine, args...)` on `pool` and awaits it:
//
//   auto books = co_await awaitEngine(this, shortCalls, engine, &vb::books);
//   if (books.dropped) co_return;
//
// The call is put together here, outside the caller's co_await, from the arguments the caller
// names: g++ 12 destroys a lambda with captures that is built inside a co_await expression
// twice, so no call site builds one there. Pass named values, function pointers or lambdas
// without captures; `engine` stays alive until the call has finished.
template <class Function, class... Args>
auto awaitEngine(QObject* receiver, QThreadPool* pool, const std::shared_ptr<NativeEngine>& engine,
                 const Function& function, const Args&... args) {
  using Result = std::invoke_result_t<const Function&, NativeEngine&, const Args&...>;
  std::function<Result()> call = [engine, function, args...]() -> Result {
    return std::invoke(function, *engine, args...);
  };
  return detail::awaitOnPool(QPointer<QObject>(receiver), pool, std::move(call));
}

}  // namespace vb

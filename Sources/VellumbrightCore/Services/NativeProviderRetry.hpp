#pragma once
// The failure of a provider reply outside 2xx, and the repetition of requests that a provider
// answered with a temporary failure. Every provider client builds its errors here.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// `message` (and `what()`) hold `errorDescription()` as it was when the error was made.
struct NativeProviderError : NativeFailure {
  long status = 0;
  std::optional<std::string> code;
  std::optional<std::string> detail;  // at most 600 characters
  int attempts = 1;

  NativeProviderError(long status, std::optional<std::string> code, std::optional<std::string> detail,
                      int attempts = 1);
  // Reads `code` and `detail` from a JSON error body; a body that is not a JSON object leaves both
  // empty and never fails.
  static NativeProviderError fromBody(long status, std::string_view body, int attempts = 1);

  std::string errorDescription() const;
  // The provider refused the content itself (an image prompt its safety system blocked).
  bool isSafetyRejection() const;
};

struct NativeProviderRetry {
  // Attempts in all, the first included.
  static constexpr int attempts = 3;

  // Task-context slot holding the base wait between attempts (seconds):
  //   vb::TaskContext::Scope scope(vb::NativeProviderRetry::Delay{0.5});
  struct Delay {
    double seconds = 5.0;
  };
  // The base wait of the calling task.
  static double delay();

  static bool isTemporary(long status);

  using Operation = std::function<platform::HttpResponse()>;

  // Runs `operation` until it gets a 2xx reply and returns that reply's body. A temporary status
  // is tried again (at most `attempts` in all) after the reply's Retry-After (0 to 60 s) or
  // attempt × `delay()`; any other status fails at once with NativeProviderError. Failures the
  // operation throws (no connection, time-out, cancellation) pass through unchanged, and a
  // cancelled wait throws platform::TaskCancelled.
  static std::string perform(const Operation& operation, const platform::WaitFunction& wait = platform::waitFor,
                             std::stop_token stop = {});
  // The same, returning the whole 2xx reply.
  static platform::HttpResponse performReply(const Operation& operation,
                                             const platform::WaitFunction& wait = platform::waitFor,
                                             std::stop_token stop = {});

  // The wait a Retry-After value asks for, clamped to 0...60, or nothing when the whole value
  // is not a finite decimal number.
  static std::optional<double> retryAfter(std::string_view value);
};

}  // namespace vb

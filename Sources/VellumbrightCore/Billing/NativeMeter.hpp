#pragma once
// The one place the core's paid provider calls pass through: `check` before a request leaves,
// `observe` after its reply came back. Until calls are classified and priced, `check` only asks
// the installed gate (a refusal stops the request) and `observe` records nothing.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeMeter {
  // Asked before a request goes out; throws to refuse it. Runs outside the meter's lock, so a
  // gate waiting for the user holds up only its own request.
  using Gate = std::function<void(const platform::HttpRequest& request)>;
  // Receives one billing entry per priced reply.
  using Recorder = std::function<void(const Document& entry)>;

  static void setGate(std::optional<Gate> gate);
  static void setRecorder(std::optional<Recorder> recorder);

  // Returns when the request may go; otherwise throws the gate's own error unchanged.
  static void check(const platform::HttpRequest& request);
  // Never throws.
  static void observe(const platform::HttpRequest& request, const std::string& body) noexcept;
};

}  // namespace vb

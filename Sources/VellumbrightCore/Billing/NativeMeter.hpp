#pragma once
// The one place the core's paid provider calls pass through: `check` before a request leaves
// (classified, then put to the installed gate, which may refuse it), `observe` after its reply
// came back (usage read, priced at list price, handed once to the installed recorder).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// What the running work belongs to. It is a slot of the task context: bind it for one operation
// with `vb::TaskContext::Scope scope(NativeMeterContext{...})`; work handed to other threads
// through `vb::spawn` sees it too. Unbound, every field is absent.
struct NativeMeterContext {
  std::optional<std::string> bookID;
  std::optional<std::string> chapterID;
  std::optional<std::string> takeID;
  std::optional<std::string> runID;
  // When present, charged in place of the step found from the request.
  std::optional<NativeCostStep> step;

  bool operator==(const NativeMeterContext&) const = default;
};

// What one request is.
struct NativeCallDescription {
  NativeCostStep step = NativeCostStep::writing;
  NativeDataLocation location = NativeDataLocation::cloud;
  std::string provider;
  std::string model;  // may be empty
  // False for a request that only asks for the state or result of work already submitted.
  bool content = true;

  bool operator==(const NativeCallDescription&) const = default;
};

// What the gate is asked about.
struct NativeCallGate {
  NativeCostStep step = NativeCostStep::writing;
  NativeDataLocation location = NativeDataLocation::cloud;
  std::string provider;
  std::string model;
  bool billable = true;  // exactly when the location is cloud
  NativeMeterContext context;

  bool operator==(const NativeCallGate&) const = default;
};

struct NativeMeter {
  // Asked before a content-carrying request goes out; throws to refuse it. It runs on the calling
  // thread outside the meter's lock, so a gate waiting for the user holds up only its own request.
  using Gate = std::function<void(const NativeCallGate& call)>;
  // Receives each priced entry on the thread that observed the reply.
  using Recorder = std::function<void(const NativeBillingEntry& entry)>;

  // Installing none removes the callback. A check or observe already running keeps the one it took.
  static void setGate(std::optional<Gate> gate);
  static void setRecorder(std::optional<Recorder> recorder);

  // The context bound to the calling task, or the default.
  static NativeMeterContext context();
  // This program run's id, a lower-case UUID made on first use; every entry made here carries it.
  static std::string sessionID();

  // Returns when the request may go; otherwise throws the gate's own error unchanged.
  static void check(const platform::HttpRequest& request);
  // Reads, prices and records one successful reply. Never throws.
  static void observe(const platform::HttpRequest& request, const std::string& body) noexcept;

  // The request's kind, by fixed rules over its host, path, method and body; none for a request
  // that is not a known AI-service call.
  static std::optional<NativeCallDescription> describe(const platform::HttpRequest& request);
  // The value of one simple field of a multipart form body (within its first 16 KiB).
  static std::optional<std::string> multipartField(const std::optional<std::string>& body, const std::string& name);

  // The entry of one reply at instant `now`, or none when the reply holds no usage the meter
  // reads or was already recorded.
  static std::optional<NativeBillingEntry> entry(const NativeCallDescription& description,
                                                 const platform::HttpRequest& request, const std::string& body,
                                                 double now = platform::Clock::now());
  // The id that carries a price: the id itself when priced, else the longest built-in id it
  // starts with, else the id unchanged.
  static std::string baseModel(const std::string& model);
  // Characters of every text longer than 200 characters in a JSON value (the encoded media).
  static std::int64_t base64Length(const nlohmann::json& value);
};

}  // namespace vb

#pragma once
// What the studio shows about rendering, computed afresh from the stored render jobs on every
// call: each take's render state (queued with its place in the line, rendering or finishing,
// with an estimate), the queue's speed over its busy time, and the queue status of the render
// queue window. Nothing here writes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

struct NativeTakeRenderState {
  enum class Phase { queued, rendering, finishing };

  Phase phase = Phase::rendering;
  // 1-based place in the library-wide waiting line; only while queued.
  std::optional<std::int64_t> position;
  // Seconds since 1970.
  std::optional<double> estimatedCompletion;
  // Rendering was halted library-wide when the report was made.
  bool halted = false;
  // Every active job of the take in this chapter, in store order.
  std::vector<std::string> jobIDs;

  bool operator==(const NativeTakeRenderState&) const = default;
};

struct NativeQueueSpeed {
  // Renders completed per hour of busy time in the speed window.
  std::optional<double> perHour;
  // Unfinished render jobs in every chapter.
  std::int64_t remaining = 0;
  std::optional<double> remainingSeconds;
  // Completed renders counted in the speed window.
  std::int64_t completed = 0;
  std::optional<double> estimatedCompletion;
  // The speed reset the window started from, when one was given.
  std::optional<double> resetAt;

  bool operator==(const NativeQueueSpeed&) const = default;
};

// One render target's slots; identified by `id`.
struct NativeQueueServerSlots {
  std::string id;
  std::string name;
  std::int64_t limit = 0;
  std::int64_t inFlight = 0;
  std::int64_t waiting = 0;
  bool enabled = true;

  bool operator==(const NativeQueueServerSlots&) const = default;
};

// The jobs one configured bridge server is working on; identified by `id`.
struct NativeBridgeServerJobs {
  std::string id;
  std::string name;
  bool enabled = true;
  std::int64_t active = 0;

  bool operator==(const NativeBridgeServerJobs&) const = default;
};

struct NativeQueueStatus {
  std::int64_t running = 0;
  std::int64_t queued = 0;
  std::int64_t reconnecting = 0;
  // Jobs a submission or status check is talking to a server for right now.
  std::int64_t communicating = 0;
  std::int64_t inFlight = 0;
  // Active jobs nothing has been sent for yet, and those of them aimed at a group.
  std::int64_t waiting = 0;
  std::int64_t sharedWaiting = 0;
  std::vector<NativeQueueServerSlots> servers;
  std::vector<NativeBridgeServerJobs> bridgeServers;
  NativeQueueSpeed speed;
  bool halted = false;
  // Jobs, archived ones too, whose remote cancellation on halting was not confirmed.
  std::int64_t unconfirmed = 0;

  bool operator==(const NativeQueueStatus&) const = default;
};

namespace NativeRenderQueue {

// The state of every take of `chapterID` that has an active render job, by take id. Jobs of
// every chapter count for the waiting line and the estimates. Never throws.
std::map<std::string, NativeTakeRenderState> takeStates(const std::vector<nlohmann::json>& jobs,
                                                        const std::string& chapterID, double now, bool halted,
                                                        std::optional<double> resetAt);

// The queue's speed over the last 24 hours, or since `resetAt` when that is later. Never throws.
NativeQueueSpeed speed(const std::vector<nlohmann::json>& jobs, double now, bool halted,
                       std::optional<double> resetAt);

}  // namespace NativeRenderQueue

// The take states of one chapter from every stored render job. Throws the store's error.
std::map<std::string, NativeTakeRenderState> takeRenderStates(NativeEngine& engine, const std::string& chapterID);

// The render queue window's status for the configured targets. Throws the store's error.
NativeQueueStatus renderQueueStatus(NativeEngine& engine, const NativeRenderConfiguration& configuration);

}  // namespace vb

#pragma once
// What the engine keeps for the single-take video jobs of the bridge while a library is open.
// The idle check of rented servers keeps its own flag, `RenderWorkers::vastIdleCleanup`.
#include <atomic>
#include <functional>
#include <map>
#include <string>

namespace vb {

// Reached with `engine.state<BridgeVideoJobs>()`; the map only while holding the engine's lock.
struct BridgeVideoJobs {
  // A pass of the kind is running; a second call meanwhile returns at once. Read without the
  // engine's lock, so a call made while a pass waits on a bridge never queues behind it.
  std::atomic<bool> dispatchingVideos{false};
  std::atomic<bool> pollingVideos{false};
  // Bridge base addresses (the normal form of a server's address) that get no new video job
  // until the time, in seconds since 1970. Entries stay after their time has passed.
  std::map<std::string, double, std::less<>> unavailableServers;
};

}  // namespace vb

#pragma once
// One pass of the render queue: waiting jobs of locked takes are cancelled, overdue work goes
// back to the shared queue, and workers start for pending server actions, for jobs in flight due
// for a check, and for waiting jobs that get a free slot on their target. The pass itself sends
// nothing; its workers do, on the engine's render pool, and run on after it returns.
#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// Workers started by one pass, counting every kind together: no server action or submission
// starts while this many are registered, no status check while `maxCheckingWorkers` are, and no
// submission while `maxSubmissions` run.
inline constexpr int maxRenderWorkers = 32;
inline constexpr int maxCheckingWorkers = 24;
inline constexpr int maxSubmissions = 4;
// A job is checked at most once in this many seconds.
inline constexpr double renderCheckInterval = 20;

// False when no pass ran (another pass is running, the engine does not own the library or is
// closing, or rendering is halted); otherwise whether a job finished since the previous pass
// began. Throws the first error of the lease renewal, the halt flag, the job reads and writes
// and the overdue rule; workers already started keep running.
bool pumpRenderQueue(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                     const NativeRenderTransport& transport);

}  // namespace vb

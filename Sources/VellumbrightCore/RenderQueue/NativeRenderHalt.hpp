#pragma once
// The render queue window's halt switch. Halting stops all rendering at once: no new work is
// given out, every job with a remote id is asked to stop there, and every unfinished job becomes
// "halted", from which nothing restarts on its own. Resuming only lets new work through again;
// halted takes render again once they are enqueued anew.
#include <stop_token>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// Sets the halt, then halts the unfinished jobs one at a time in store order, each cancellation
// awaited (without the engine's lock) before the next job. Throws the store's errors; the halt
// stays set and the jobs halted so far stay halted, and a second call finishes the rest.
void haltAllRendering(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                      const NativeRenderTransport& transport, std::stop_token stop = {});

// Lets the queue give out work again; halted jobs stay halted.
void resumeRendering(NativeEngine& engine);

}  // namespace vb

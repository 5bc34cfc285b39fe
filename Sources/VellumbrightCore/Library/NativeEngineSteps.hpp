#pragma once
// Work the engine does, when a library opens or closes, on behalf of features above it (the
// render queue, the script pipeline). The engine runs these steps at fixed places among its own;
// the one file that wires the features to the engine fills them in, so the engine's folder
// includes none of those features.
namespace vb {

class NativeEngine;

struct NativeEngineSteps {
  // connect() runs, holding the engine's lock: the ping, the writer lease, `interrupted`, the
  // chapter parts index, `indexes`, the pruning of old chapter generations, `recover`, the take
  // index, `resume`, then the library folder and the working folders. A step that fails fails
  // connect(), except `indexes` and `recover`, whose failures are left for the next connect.

  // Marks the work that a stop cut short, with the time of this connect.
  void (*interrupted)(NativeEngine& engine, double now);
  // The features' own indexes.
  void (*indexes)(NativeEngine& engine);
  // Takes up work that a stop interrupted.
  void (*recover)(NativeEngine& engine);
  // Hands work that was waiting when the library stopped back to its queue.
  void (*resume)(NativeEngine& engine);

  // Run by close() and by the engine's destructor once `closing()` is set, without the engine's
  // lock (the work being stopped may need it to wind down): tells every running task to stop and
  // waits until each has ended. Never throws.
  void (*stopWork)(NativeEngine& engine) noexcept;
};

// The steps in force; every entry is set.
const NativeEngineSteps& nativeEngineSteps();

}  // namespace vb

#include "VellumbrightCore/Library/NativeEnginePing.hpp"

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

void ping(NativeEngine& engine) {
  // A caller that already holds the lock has nothing queued ahead of it.
  auto guard = engine.serialise();
}

}  // namespace vb

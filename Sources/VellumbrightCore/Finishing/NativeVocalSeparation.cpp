#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace vb {

NativeConcurrencyGate& NativeVocalSeparation::separations() {
  static NativeConcurrencyGate gate(1);
  return gate;
}

std::filesystem::path NativeVocalSeparation::separate(const std::filesystem::path&, const std::filesystem::path&,
                                                      std::stop_token) {
  throw NativeFailure("Vocal removal is not built yet.");
}

}  // namespace vb

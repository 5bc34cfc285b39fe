#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

std::filesystem::path NativeMusicRemoval::effects(const std::filesystem::path&, const std::filesystem::path&,
                                                  std::stop_token) {
  throw NativeFailure("Music removal is not built yet.");
}

}  // namespace vb

#pragma once
// Removing the music from a render's sound with a locally installed model, keeping its sound
// effects. Runs share the separation gate of NativeVocalSeparation.
#include <filesystem>
#include <stop_token>

namespace vb {

struct NativeMusicRemoval {
  // The sound-effects stem of `input`, made inside `work`.
  // Not available yet: throws NativeFailure "Music removal is not built yet.".
  static std::filesystem::path effects(const std::filesystem::path& input, const std::filesystem::path& work,
                                       std::stop_token stop = {});
};

}  // namespace vb

#pragma once
// Separating the voices out of a render's sound with a locally installed model. Separations run
// one at a time across the process (music removal shares the gate).
#include <filesystem>
#include <stop_token>

namespace vb {

class NativeConcurrencyGate;

struct NativeVocalSeparation {
  // Made on first use, kept for the process; limit 1.
  static NativeConcurrencyGate& separations();

  // The stem of `input` without voices (music, ambience and effects), made inside `work`.
  // Not available yet: throws NativeFailure "Vocal removal is not built yet.".
  static std::filesystem::path separate(const std::filesystem::path& input, const std::filesystem::path& work,
                                        std::stop_token stop = {});
};

}  // namespace vb

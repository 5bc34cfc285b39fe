#pragma once
// The outcome of a batch of take-audio changes (muting voices or the video's own sound,
// removing music, changing music levels), and the progress such a batch reports.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vb {

struct NativeBackgroundAudioResult {
  // Takes whose audio (settings or shown video) changed.
  std::int64_t changed = 0;
  // One finished line per take left alone or only partly changed, in processing order.
  std::vector<std::string> skipped;
  // The batch stopped early because it was asked to stop.
  bool cancelled = false;

  friend bool operator==(const NativeBackgroundAudioResult&, const NativeBackgroundAudioResult&) = default;
};

// Told (takes done, takes in all, what is happening now); may be called from a worker thread.
using TakeAudioProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& message)>;

}  // namespace vb

#pragma once
// The way into finishing a downloaded render: at most two finishing encodes run at once in the
// whole process; and the check whether a file holds any audible sound.
#include <filesystem>
#include <optional>
#include <stop_token>

namespace vb {

class NativeConcurrencyGate;

struct NativeRenderFinishing {
  // Finishing encodes; made on first use, kept for the process.
  static NativeConcurrencyGate& encoders();

  // Writes the finished take video to `output`: the video of `raw`, exactly `duration` seconds,
  // with the take audio of `audio` laid under it when `voice` is set and `background` mixed
  // beneath. True when the background was mixed in. Waits for an encoder slot first; a stop
  // request during the wait throws platform::TaskCancelled. The encoder's errors pass on.
  static bool finish(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                     const std::optional<std::filesystem::path>& background, const std::filesystem::path& output,
                     bool voice, std::stop_token stop = {});

  // Whether the first `duration` seconds (at least 0.1) of the file's sound hold a sample louder
  // than 0.0001. A file without sound is not audible. Decoding errors are thrown.
  static bool hasAudibleAudio(const std::filesystem::path& file, double duration, std::stop_token stop = {});
};

}  // namespace vb

#pragma once
// Finishing a downloaded render: the encode that gives it the take's sound and exact length, the
// gate that lets at most two such encodes run at once in the whole process, and the check
// whether a file holds any audible sound.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace vb {

class NativeConcurrencyGate;

struct NativeRenderFinishing {
  // An encode as `finish` runs it; tests put a stand-in in its place.
  using Encoder = std::function<bool(const std::filesystem::path& raw, const std::filesystem::path& audio,
                                     double duration, const std::optional<std::filesystem::path>& background,
                                     const std::filesystem::path& output, bool voice, std::stop_token stop)>;

  // Finishing encodes; made on first use, kept for the process.
  static NativeConcurrencyGate& encoders();

  // Seconds an encode may take, on the clock that keeps counting while the computer sleeps.
  static constexpr double encodeTimeLimit = 300;

  // Writes the finished take video to `output`: the picture of `raw` cut to `duration` seconds
  // (in steps of 1/600 s), its last frame held when the render is shorter; the take's sound of
  // `audio` laid under it at full level when `voice` is set; `background` mixed beneath at 0.6.
  // Sound shorter than the take ends early; longer is cut. True when the background was mixed in
  // (false without one, or when it has no sound). The caller holds a slot of `encoders`.
  //
  // `output` is replaced only by a complete file. Throws NativeFailure "The take has no duration
  // to finish.", "The rendered file has no video track.", "The rendered video has no frame to
  // hold." or the reading or encoding problem in words, and platform::TaskCancelled when `stop`
  // is requested or `timeLimit` seconds pass.
  static bool encode(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                     const std::optional<std::filesystem::path>& background, const std::filesystem::path& output,
                     bool voice, std::stop_token stop = {}, double timeLimit = encodeTimeLimit);

  // `encode` (or `encoder` when given) inside a slot of `encoders`. Waits for a slot first; a
  // stop request during the wait throws platform::TaskCancelled. The encoder's errors pass on,
  // and the slot is given back however it ends.
  static bool finish(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                     const std::optional<std::filesystem::path>& background, const std::filesystem::path& output,
                     bool voice, std::stop_token stop = {}, const Encoder& encoder = {});

  // Whether the first `duration` seconds (at least 0.1) of the file's sound hold a sample louder
  // than 0.0001. A file without sound is not audible. Decoding errors are thrown.
  static bool hasAudibleAudio(const std::filesystem::path& file, double duration, std::stop_token stop = {});
};

}  // namespace vb

/*
 * Runs the media layer's encode for a finished take behind a process-wide gate, and checks files
 * for audible sound. Callers go through finish, which waits for a slot and then runs the given
 * encoder or encode; encode takes no slot itself. One stop token covers both the wait and the
 * encode.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "Platform/Media/TakeVideoEncoder.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace vb {

bool NativeRenderFinishing::encode(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                                   const std::optional<std::filesystem::path>& background,
                                   const std::filesystem::path& output, bool voice, std::stop_token stop,
                                   double timeLimit) {
  platform::TakeVideoInputs inputs;
  inputs.raw = raw;
  inputs.audio = audio;
  inputs.duration = duration;
  inputs.background = background;
  inputs.output = output;
  inputs.voice = voice;
  inputs.timeLimit = timeLimit;
  try {
    return platform::encodeTakeVideo(inputs, std::move(stop));
  } catch (const platform::TaskCancelled&) {
    // Rethrown ahead of the broader handler, so a cancellation can't turn into a NativeFailure and
    // look like a failed encode.
    throw;
  } catch (const std::runtime_error& failure) {
    // The media layer's sentences are finished ones: the file it could not read, or the step
    // that failed.
    throw NativeFailure(failure.what());
  }
}

NativeConcurrencyGate& NativeRenderFinishing::encoders() {
  // One gate shared by every engine in the process; the language makes its first-use construction
  // thread-safe.
  static NativeConcurrencyGate gate(2);
  return gate;
}

bool NativeRenderFinishing::finish(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                                   const std::optional<std::filesystem::path>& background,
                                   const std::filesystem::path& output, bool voice, std::stop_token stop,
                                   const Encoder& encoder) {
  return encoders().run(
      [&] {
        if (encoder) return encoder(raw, audio, duration, background, output, voice, stop);
        return encode(raw, audio, duration, background, output, voice, stop);
      },
      stop);
}

bool NativeRenderFinishing::hasAudibleAudio(const std::filesystem::path& file, double duration, std::stop_token stop) {
  // A duration of 0.05 is raised to 0.1 and asks for 4800 frames; 2 seconds asks for 96000.
  const auto frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(duration, 0.1) * 48000.0));
  const std::vector<float> samples = NativeVideoExporter::decode(file, 0, frames, 48000, stop);
  float peak = 0;
  // Magnitudes are compared so a negative swing counts too. With no samples the peak stays 0 and
  // the answer is false.
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak > 0.0001f;
}

}  // namespace vb

#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace vb {

namespace {

bool encode(const std::filesystem::path&, const std::filesystem::path&, double, const std::optional<std::filesystem::path>&,
            const std::filesystem::path&, bool) {
  throw NativeFailure("The finishing encoder is not built yet.");
}

}  // namespace

NativeConcurrencyGate& NativeRenderFinishing::encoders() {
  static NativeConcurrencyGate gate(2);
  return gate;
}

bool NativeRenderFinishing::finish(const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                                   const std::optional<std::filesystem::path>& background,
                                   const std::filesystem::path& output, bool voice, std::stop_token stop) {
  return encoders().run([&] { return encode(raw, audio, duration, background, output, voice); }, stop);
}

bool NativeRenderFinishing::hasAudibleAudio(const std::filesystem::path& file, double duration, std::stop_token stop) {
  const auto frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(duration, 0.1) * 48000.0));
  const std::vector<float> samples = NativeVideoExporter::decode(file, 0, frames, 48000, stop);
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak > 0.0001f;
}

}  // namespace vb

#pragma once
// A recording written out as 16-bit little-endian PCM WAV, followed by silence up to a length:
// what a provider that lip-syncs to a take's voice wants to receive.
#include <filesystem>
#include <stdexcept>
#include <stop_token>

namespace vb::platform {

// The padded length would not fit a WAV file's 32-bit sizes.
struct WavTooLong : std::length_error {
  WavTooLong() : std::length_error("The audio is too long for a WAV file.") {}
};

// Decodes `recording` (any format AudioReader opens) at its own sample rate and channel count
// and writes it to `destination`, then silence until the file holds `seconds` of sound (cut to
// whole frames); a longer recording is kept whole. `destination` is created exclusively with
// owner-only permissions, so an existing file or link there is never written through.
// Throws what AudioReader throws when the recording can't be read, WavTooLong when the frame
// count would not fit an unsigned 32-bit count or the data a WAV file, and std::runtime_error
// when the file can't be created or written. A file that was started is removed on failure.
void writePaddedWav(const std::filesystem::path& recording, double seconds, const std::filesystem::path& destination,
                    std::stop_token stop = {});

}  // namespace vb::platform

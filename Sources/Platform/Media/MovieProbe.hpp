#pragma once
// A look at an MP4 movie before it is taken into the library: how long it plays and whether it
// holds a picture. Only the MP4/QuickTime demuxer and plain files are used, whatever the bytes
// claim to be.
#include <filesystem>
#include <optional>

namespace vb::platform {

struct MovieProbe {
  // Seconds, as the container reports them; none when it names no duration.
  std::optional<double> duration;
  // Video streams, not counting cover pictures.
  int videoTracks = 0;
};

// Throws std::runtime_error naming the file when it cannot be read as an MP4 movie.
MovieProbe probeMovie(const std::filesystem::path& file);

}  // namespace vb::platform

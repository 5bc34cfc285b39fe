#pragma once
// Audio and video services over the FFmpeg libraries.
#include <filesystem>
#include <optional>

namespace vb::platform {

struct Media {
  // The playable duration of a media file in seconds, as its container reports it; none when
  // FFmpeg cannot determine one (a still image, a stream without timing). Only the file itself
  // is opened, never a URL or another protocol that its name might spell. Throws
  // std::runtime_error naming the file when it cannot be opened as media.
  static std::optional<double> duration(const std::filesystem::path& file);
};

}  // namespace vb::platform

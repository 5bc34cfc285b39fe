#pragma once
// Audio and video services over the FFmpeg libraries.
#include <filesystem>
#include <optional>

#include "Platform/Media/MediaInput.hpp"

namespace vb::platform {

struct Media {
  // The playable duration of a media file in seconds, as its container reports it; none when
  // FFmpeg cannot determine one (a stream without timing). The file is opened as
  // `openMediaInput` opens it, so only plain files of the formats the audio reader decodes are
  // read. Throws MediaFormatRefused for any other format and std::runtime_error naming the file
  // when it cannot be opened as media.
  static std::optional<double> duration(const std::filesystem::path& file);
  // The same, given up after `timeLimitSeconds` on the monotonic clock: some files keep FFmpeg
  // searching their streams for a minute or more. A file not read in time throws
  // std::runtime_error naming it.
  static std::optional<double> duration(const std::filesystem::path& file, double timeLimitSeconds);
};

}  // namespace vb::platform

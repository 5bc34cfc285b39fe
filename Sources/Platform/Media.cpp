#include "Platform/Media.hpp"

#include "Platform/Media/MediaInput.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vb::platform {

std::optional<double> Media::duration(const std::filesystem::path& file) {
  const MediaInput input = openMediaInput(file);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  if (input->duration == AV_NOPTS_VALUE || input->duration < 0) return std::nullopt;
  return static_cast<double>(input->duration) / AV_TIME_BASE;
}

}  // namespace vb::platform

#include "Platform/Media/MovieProbe.hpp"

#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Platform/Media/MediaInput.hpp"

namespace vb::platform {

MovieProbe probeMovie(const std::filesystem::path& file) {
  const MediaInput input = openMediaInput(file, "mp4");
  const int found = avformat_find_stream_info(input.get(), nullptr);
  if (found < 0) {
    throw std::runtime_error("Could not read \"" + file.filename().string() + "\" as a movie: " +
                             mediaErrorText(found) + ".");
  }
  MovieProbe probe;
  if (input->duration != AV_NOPTS_VALUE && input->duration >= 0)
    probe.duration = static_cast<double>(input->duration) / AV_TIME_BASE;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      ++probe.videoTracks;
  }
  return probe;
}

}  // namespace vb::platform

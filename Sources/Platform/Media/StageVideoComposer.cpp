// The stage video composition: stream copies only, so it costs about as much as reading the two
// files once.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/Media.hpp"
#include "Platform/Media/MediaInput.hpp"
#include "Platform/Uuid.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace vb::platform {

namespace {

namespace fs = std::filesystem;

// One input and the stream taken from it.
struct Source {
  MediaInput input;
  int stream = -1;
  double start = 0;     // seconds, the stream's first time
  double duration = 0;  // seconds
  AVStream* avStream() const { return input->streams[stream]; }
};

double seconds(std::int64_t value, AVRational base) { return static_cast<double>(value) * av_q2d(base); }

// The first stream of `type` (cover pictures are not video), with a known duration; none otherwise.
std::optional<Source> openSource(const fs::path& file, AVMediaType type) {
  Source source;
  try {
    source.input = openMediaInput(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (avformat_find_stream_info(source.input.get(), nullptr) < 0) return std::nullopt;
  for (unsigned i = 0; i < source.input->nb_streams; ++i) {
    const AVStream* stream = source.input->streams[i];
    if (stream->codecpar->codec_type != type) continue;
    if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    source.stream = static_cast<int>(i);
    break;
  }
  if (source.stream < 0) return std::nullopt;
  const AVStream* stream = source.avStream();
  source.start = stream->start_time == AV_NOPTS_VALUE ? 0 : seconds(stream->start_time, stream->time_base);
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    source.duration = seconds(stream->duration, stream->time_base);
  } else if (source.input->duration != AV_NOPTS_VALUE && source.input->duration > 0) {
    source.duration = static_cast<double>(source.input->duration) / AV_TIME_BASE;
  } else {
    return std::nullopt;
  }
  return source;
}

bool isPCM(const AVCodecParameters& codec) {
  return codec.codec_id >= AV_CODEC_ID_PCM_S16LE && codec.codec_id < AV_CODEC_ID_ADPCM_IMA_QT && codec.block_align > 0;
}

struct OutputCloser {
  void operator()(AVFormatContext* output) const {
    if (!output) return;
    if (output->pb) avio_closep(&output->pb);
    avformat_free_context(output);
  }
};

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

void check(int code, const char* step) {
  if (code < 0) throw std::runtime_error(std::string(step) + ": " + mediaErrorText(code));
}

// Reads the next packet of the source's stream into `packet`; false at its end.
bool nextPacket(Source& source, AVPacket* packet) {
  for (;;) {
    const int read = av_read_frame(source.input.get(), packet);
    if (read == AVERROR_EOF) return false;
    check(read, "Reading the media");
    if (packet->stream_index == source.stream) return true;
    av_packet_unref(packet);
  }
}

// Where a packet lies, in seconds, for ordering the two streams in the file.
double packetTime(const AVPacket* packet, AVRational base) {
  const std::int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  return at == AV_NOPTS_VALUE ? 0 : seconds(at, base);
}

// Writes the composition to `target`; throws on any failure, leaving the file half-written.
void writeComposition(Source& video, Source* audio, const fs::path& target) {
  AVFormatContext* made = nullptr;
  check(avformat_alloc_output_context2(&made, nullptr, "mov", nullptr), "Preparing the composition");
  std::unique_ptr<AVFormatContext, OutputCloser> output(made);

  const auto addStream = [&](const Source& source) {
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream) throw std::runtime_error("Preparing the composition: no stream");
    check(avcodec_parameters_copy(stream->codecpar, source.avStream()->codecpar), "Copying the stream settings");
    // The muxer picks the tag MOV files use for the codec.
    stream->codecpar->codec_tag = 0;
    // A WAV without a channel mask says only how many channels it has: name the usual layout.
    AVChannelLayout& layout = stream->codecpar->ch_layout;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && layout.order == AV_CHANNEL_ORDER_UNSPEC &&
        layout.nb_channels > 0) {
      const int channels = layout.nb_channels;
      av_channel_layout_uninit(&layout);
      av_channel_layout_default(&layout, channels);
    }
    stream->time_base = source.avStream()->time_base;
    return stream;
  };
  AVStream* videoOut = addStream(video);
  AVStream* audioOut = audio ? addStream(*audio) : nullptr;
  if (videoOut->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    videoOut->avg_frame_rate = video.avStream()->avg_frame_rate;
  }

  // "file:" keeps a name with a colon from being read as another protocol.
  check(avio_open(&output->pb, ("file:" + target.string()).c_str(), AVIO_FLAG_WRITE), "Creating the composition");
  check(avformat_write_header(output.get(), nullptr), "Writing the composition");

  const AVRational videoIn = video.avStream()->time_base;
  Packet videoPacket(av_packet_alloc());
  Packet audioPacket(av_packet_alloc());
  if (!videoPacket || !audioPacket) throw std::runtime_error("Out of memory");
  bool videoLeft = nextPacket(video, videoPacket.get());

  // The sound runs from its own start, laid at time zero, up to the shorter duration.
  bool audioLeft = false;
  AVRational audioIn{1, 1};
  std::int64_t audioOffset = 0;
  double cut = 0;
  bool pcm = false;
  if (audio) {
    audioIn = audio->avStream()->time_base;
    const AVStream* stream = audio->avStream();
    audioOffset = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    cut = std::min(audio->duration, video.duration);
    pcm = isPCM(*stream->codecpar);
    audioLeft = nextPacket(*audio, audioPacket.get());
  }

  const auto writeVideo = [&] {
    videoPacket->stream_index = videoOut->index;
    av_packet_rescale_ts(videoPacket.get(), videoIn, videoOut->time_base);
    videoPacket->pos = -1;
    check(av_interleaved_write_frame(output.get(), videoPacket.get()), "Writing the picture");
    videoLeft = nextPacket(video, videoPacket.get());
  };
  const auto writeAudio = [&] {
    AVPacket* packet = audioPacket.get();
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= audioOffset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= audioOffset;
    const double start = packetTime(packet, audioIn);
    if (start >= cut - 1e-9) {
      av_packet_unref(packet);
      audioLeft = false;
      return;
    }
    bool last = false;
    if (pcm) {
      const AVCodecParameters& codec = *audio->avStream()->codecpar;
      const std::int64_t frames = packet->size / codec.block_align;
      const auto keep = static_cast<std::int64_t>(std::llround((cut - start) * codec.sample_rate));
      if (keep < frames) {
        // Cut to the sample: the last packet keeps only the frames before the end.
        packet->size = static_cast<int>(keep * codec.block_align);
        packet->duration = av_rescale_q(keep, AVRational{1, codec.sample_rate}, audioIn);
        last = true;
      }
    }
    packet->stream_index = audioOut->index;
    av_packet_rescale_ts(packet, audioIn, audioOut->time_base);
    packet->pos = -1;
    if (packet->size > 0) {
      check(av_interleaved_write_frame(output.get(), packet), "Writing the sound");
    } else {
      av_packet_unref(packet);
    }
    audioLeft = !last && nextPacket(*audio, packet);
  };

  while (videoLeft || audioLeft) {
    if (videoLeft && audioLeft) {
      const double audioAt = packetTime(audioPacket.get(), audioIn) - seconds(audioOffset, audioIn);
      if (packetTime(videoPacket.get(), videoIn) <= audioAt) {
        writeVideo();
      } else {
        writeAudio();
      }
    } else if (videoLeft) {
      writeVideo();
    } else {
      writeAudio();
    }
  }
  check(av_write_trailer(output.get()), "Finishing the composition");
  check(avio_closep(&output->pb), "Closing the composition");
}

// Writes to a temporary name beside the final one and moves it into place; no file on failure.
bool writeInPlace(Source& video, Source* audio, const fs::path& target) {
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".part");
  try {
    writeComposition(video, audio, partial);
    fs::rename(partial, target);
    return true;
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    fs::remove(target, ignored);
    return false;
  }
}

}  // namespace

Media::StageVideo Media::composeStageVideo(const fs::path& video, const std::optional<fs::path>& audio,
                                           const fs::path& folder) {
  const StageVideo plain{video, false, false};
  if (!audio) return plain;
  try {
    std::optional<Source> picture = openSource(video, AVMEDIA_TYPE_VIDEO);
    if (!picture) return plain;
    const fs::path target = folder / ("stage-video-" + Uuid::makeLower() + ".mov");
    if (std::optional<Source> sound = openSource(*audio, AVMEDIA_TYPE_AUDIO)) {
      if (writeInPlace(*picture, &*sound, target)) return {target, true, true};
      // The sound could not go in: the picture alone, read again from its start.
      picture = openSource(video, AVMEDIA_TYPE_VIDEO);
      if (!picture) return plain;
    }
    if (writeInPlace(*picture, nullptr, target)) return {target, true, false};
  } catch (const std::exception&) {
  }
  return plain;
}

}  // namespace vb::platform

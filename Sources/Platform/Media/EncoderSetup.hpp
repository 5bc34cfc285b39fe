#pragma once
// What the take encoder and the film joiner share when they set up FFmpeg's encoders: owners of
// FFmpeg's objects and the settings every written video gets. Used inside Platform/Media only.
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Media/EncoderSettings.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace vb::platform::encoding {

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct GraphFree {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct InOutFree {
  void operator()(AVFilterInOut* list) const { avfilter_inout_free(&list); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Graph = std::unique_ptr<AVFilterGraph, GraphFree>;

// FFmpeg's notes on every encode would flood the program's output; errors still show.
inline void quietFFmpeg() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
}

// A context for `codec`, or none when there is no codec or no memory.
inline Codec encoderFor(const AVCodec* codec) { return Codec(codec ? avcodec_alloc_context3(codec) : nullptr); }

// A muxer that keeps the codec headers apart wants them from the encoder.
inline void shareHeaders(AVCodecContext* encoder, const AVFormatContext* muxer) {
  if (muxer->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Opens the picture encoder with the program's quality settings; FFmpeg's result.
inline int openPictureEncoder(AVCodecContext* encoder, const AVCodec* codec, const AVFormatContext* muxer) {
  encoder->thread_count = 0;  // as many as the machine has
  shareHeaders(encoder, muxer);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", EncoderSettings::x264Preset, 0);
  av_dict_set(&options, "crf", std::to_string(EncoderSettings::x264Crf).c_str(), 0);
  const int opened = avcodec_open2(encoder, codec, &options);
  av_dict_free(&options);
  return opened;
}

// Opens the AAC encoder at the program's sound settings; FFmpeg's result.
inline int openSoundEncoder(AVCodecContext* encoder, const AVCodec* codec, const AVFormatContext* muxer) {
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = EncoderSettings::audioSampleRate;
  av_channel_layout_default(&encoder->ch_layout, EncoderSettings::audioChannels);
  encoder->bit_rate = EncoderSettings::aacBitRate;
  encoder->time_base = AVRational{1, EncoderSettings::audioSampleRate};
  shareHeaders(encoder, muxer);
  return avcodec_open2(encoder, codec, nullptr);
}

// A new stream of `muxer` carrying what `encoder` makes, in its time base; none when it can't be
// made.
inline AVStream* addEncodedStream(AVFormatContext* muxer, const AVCodecContext* encoder) {
  AVStream* stream = avformat_new_stream(muxer, nullptr);
  if (!stream || avcodec_parameters_from_context(stream->codecpar, encoder) < 0) return nullptr;
  stream->time_base = encoder->time_base;
  return stream;
}

}  // namespace vb::platform::encoding

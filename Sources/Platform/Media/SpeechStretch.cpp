#include "Platform/Media/SpeechStretch.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "Platform/Media/MediaInput.hpp"
#include "Platform/Wait.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vb::platform {
namespace {

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Frame newFrame() {
  Frame frame(av_frame_alloc());
  if (!frame) throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
  return frame;
}

}  // namespace

struct SpeechStretch::State {
  std::vector<Frame> frames;
  std::int64_t count = 0;
  int rate = 0;
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout{};
  AVFilterGraph* graph = nullptr;
  bool rendered = false;

  ~State() {
    avfilter_graph_free(&graph);
    av_channel_layout_uninit(&layout);
  }
};

SpeechStretch::SpeechStretch(const std::filesystem::path& file, const std::string& demuxer, std::stop_token stop)
    : state_(std::make_unique<State>()) {
  MediaInput input = openMediaInput(file, demuxer);
  const int found = avformat_find_stream_info(input.get(), nullptr);
  if (found < 0) {
    throw std::runtime_error("Could not open \"" + file.filename().string() + "\" as media: " + mediaErrorText(found) + ".");
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) {
    throw AudioDecodeFailure(stream == AVERROR_STREAM_NOT_FOUND ? AudioDecodeFailure::Kind::noAudioTrack
                                                                 : AudioDecodeFailure::Kind::cannotDecode,
                             stream < 0 ? mediaErrorText(stream) : "no decoder");
  }
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (static_cast<int>(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;

  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(codec), [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  if (!decoder) throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
  if (int copied = avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar); copied < 0)
    throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, mediaErrorText(copied));
  // Lets the decoder trim the encoder's delay and padding (the MP3 gapless header) by time.
  decoder->pkt_timebase = input->streams[stream]->time_base;
  if (int opened = avcodec_open2(decoder.get(), codec, nullptr); opened < 0)
    throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotStart, mediaErrorText(opened));

  State& s = *state_;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!packet) throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, "out of memory");

  auto drain = [&] {
    for (;;) {
      Frame frame = newFrame();
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received == AVERROR_INVALIDDATA) continue;  // one damaged frame is left out, as players do
      if (received < 0) throw AudioDecodeFailure(AudioDecodeFailure::Kind::readFailed, mediaErrorText(received));
      if (frame->nb_samples <= 0) continue;
      if (s.frames.empty()) {
        s.rate = frame->sample_rate;
        s.format = static_cast<AVSampleFormat>(frame->format);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
          av_channel_layout_default(&s.layout, frame->ch_layout.nb_channels);
        } else {
          av_channel_layout_copy(&s.layout, &frame->ch_layout);
        }
      } else if (frame->sample_rate != s.rate || frame->format != s.format ||
                 frame->ch_layout.nb_channels != s.layout.nb_channels) {
        throw AudioDecodeFailure(AudioDecodeFailure::Kind::readFailed, "the audio format changes within the file");
      }
      s.count += frame->nb_samples;
      s.frames.push_back(std::move(frame));
    }
  };

  for (;;) {
    if (stop.stop_requested()) throw TaskCancelled();
    const int read = av_read_frame(input.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) throw AudioDecodeFailure(AudioDecodeFailure::Kind::readFailed, mediaErrorText(read));
    if (packet->stream_index == stream) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN))
        throw AudioDecodeFailure(AudioDecodeFailure::Kind::readFailed, mediaErrorText(sent));
      drain();
    } else {
      av_packet_unref(packet.get());
    }
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
}

SpeechStretch::~SpeechStretch() = default;

std::int64_t SpeechStretch::frames() const { return state_->count; }

int SpeechStretch::sampleRate() const { return state_->rate; }

double SpeechStretch::seconds() const {
  return state_->rate > 0 ? static_cast<double>(state_->count) / state_->rate : 0.0;
}

void SpeechStretch::render(double tempo, int rate, std::size_t blockFrames, const Block& block) {
  if (!(tempo > 0) || !std::isfinite(tempo) || rate <= 0 || blockFrames == 0)
    throw std::invalid_argument("SpeechStretch: the tempo, rate and block size must be positive");
  State& s = *state_;
  if (s.rendered) throw std::logic_error("SpeechStretch: the sound was already rendered");
  s.rendered = true;
  if (s.frames.empty()) return;

  auto fail = [](AudioDecodeFailure::Kind kind, int code) { throw AudioDecodeFailure(kind, mediaErrorText(code)); };
  s.graph = avfilter_graph_alloc();
  if (!s.graph) throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
  AVFilterContext* source = nullptr;
  const std::string arguments = "time_base=1/" + std::to_string(s.rate) + ":sample_rate=" + std::to_string(s.rate) +
                                ":sample_fmt=" + av_get_sample_fmt_name(s.format) +
                                ":channel_layout=" + channelLayoutText(s.layout);
  if (int made = avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", arguments.c_str(),
                                              nullptr, s.graph);
      made < 0)
    fail(AudioDecodeFailure::Kind::cannotDecode, made);
  AVFilterContext* sink = nullptr;
  if (int made = avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                              s.graph);
      made < 0)
    fail(AudioDecodeFailure::Kind::cannotDecode, made);

  char tempoText[64];
  std::snprintf(tempoText, sizeof tempoText, "%.17g", tempo);
  const std::string chain = std::string("rubberband=tempo=") + tempoText +
                            ",aformat=sample_fmts=flt:sample_rates=" + std::to_string(rate) + ":channel_layouts=mono";
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    throw AudioDecodeFailure(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source;
  outputs->pad_idx = 0;
  outputs->next = nullptr;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  inputs->pad_idx = 0;
  inputs->next = nullptr;
  const int parsed = avfilter_graph_parse_ptr(s.graph, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (parsed < 0) fail(AudioDecodeFailure::Kind::cannotDecode, parsed);
  if (int configured = avfilter_graph_config(s.graph, nullptr); configured < 0)
    fail(AudioDecodeFailure::Kind::cannotStart, configured);
  av_buffersink_set_frame_size(sink, static_cast<unsigned>(blockFrames));

  Frame out = newFrame();
  // Hands what the graph has ready to `block`; false once `block` asked to stop or the graph ended.
  auto pull = [&]() -> bool {
    for (;;) {
      const int got = av_buffersink_get_frame(sink, out.get());
      if (got == AVERROR(EAGAIN)) return true;
      if (got == AVERROR_EOF) return false;
      if (got < 0) fail(AudioDecodeFailure::Kind::readFailed, got);
      const bool more = block(reinterpret_cast<const float*>(out->extended_data[0]),
                              static_cast<std::size_t>(out->nb_samples));
      av_frame_unref(out.get());
      if (!more) return false;
    }
  };

  std::int64_t sent = 0;
  for (Frame& frame : s.frames) {
    frame->pts = sent;
    sent += frame->nb_samples;
    const int added = av_buffersrc_add_frame_flags(source, frame.get(), 0);
    frame.reset();
    if (added < 0) fail(AudioDecodeFailure::Kind::readFailed, added);
    if (!pull()) return;
  }
  if (int ended = av_buffersrc_add_frame_flags(source, nullptr, 0); ended < 0)
    fail(AudioDecodeFailure::Kind::readFailed, ended);
  pull();
}

}  // namespace vb::platform

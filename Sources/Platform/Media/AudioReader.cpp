#include "Platform/Media/AudioReader.hpp"

#include <cstdint>
#include <string>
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
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace vb::platform {
namespace {

struct Decoder {
  int streamIndex = -1;
  AVCodecContext* codec = nullptr;
  AVFilterContext* source = nullptr;
  std::int64_t samplesSent = 0;  // the next frame's timestamp, in samples
};

}  // namespace

AudioDecodeFailure::AudioDecodeFailure(Kind k, std::string text)
    : std::runtime_error(text.empty() ? "audio decoding failed" : text), kind(k), description(std::move(text)) {}

struct AudioReader::State {
  AVFormatContext* input = nullptr;
  std::vector<Decoder> decoders;
  std::vector<int> decoderOfStream;  // stream index -> position in `decoders`, or -1
  AVFilterGraph* graph = nullptr;
  AVFilterContext* sink = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* mixed = nullptr;
  int rate = 0;
  int channelCount = 0;
  bool floatSamples = false;
  bool inputEnded = false;
  bool outputEnded = false;

  ~State() {
    for (Decoder& decoder : decoders) avcodec_free_context(&decoder.codec);
    avfilter_graph_free(&graph);
    av_packet_free(&packet);
    av_frame_free(&decoded);
    av_frame_free(&mixed);
    if (input) avformat_close_input(&input);
  }

  [[noreturn]] static void fail(AudioDecodeFailure::Kind kind, std::string text) {
    throw AudioDecodeFailure(kind, std::move(text));
  }

  AVFilterContext* filter(const char* name, const std::string& label, const std::string& arguments) {
    AVFilterContext* context = nullptr;
    const int made = avfilter_graph_create_filter(&context, avfilter_get_by_name(name), label.c_str(),
                                                  arguments.empty() ? nullptr : arguments.c_str(), nullptr, graph);
    if (made < 0) fail(AudioDecodeFailure::Kind::cannotDecode, mediaErrorText(made));
    return context;
  }

  static void link(AVFilterContext* from, AVFilterContext* to, unsigned pad) {
    const int linked = avfilter_link(from, 0, to, pad);
    if (linked < 0) fail(AudioDecodeFailure::Kind::cannotDecode, mediaErrorText(linked));
  }

  // Each stream goes through its own buffer source; several are brought to one format and
  // summed by amix without normalisation, then converted to 16-bit integers (which clips).
  void buildGraph(const AVChannelLayout& layout) {
    graph = avfilter_graph_alloc();
    if (!graph) fail(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
    // Audio filters don't split their work into slices, so a pool of worker threads per reader
    // would only be started and joined again, waiting on a busy machine's scheduler each time.
    graph->nb_threads = 1;
    const std::string layoutName = channelLayoutText(layout);
    // Where each stream's samples leave its own part of the graph.
    std::vector<AVFilterContext*> heads(decoders.size(), nullptr);
    for (std::size_t i = 0; i < decoders.size(); ++i) {
      AVCodecContext* codec = decoders[i].codec;
      AVChannelLayout own{};
      if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&own, codec->ch_layout.nb_channels);
      } else {
        av_channel_layout_copy(&own, &codec->ch_layout);
      }
      const std::string arguments = "time_base=1/" + std::to_string(codec->sample_rate) +
                                    ":sample_rate=" + std::to_string(codec->sample_rate) +
                                    ":sample_fmt=" + av_get_sample_fmt_name(codec->sample_fmt) +
                                    ":channel_layout=" + channelLayoutText(own);
      av_channel_layout_uninit(&own);
      decoders[i].source = filter("abuffer", "in" + std::to_string(i), arguments);
      heads[i] = decoders[i].source;
      // A mono stream asked for in stereo plays at full level on both sides (the default
      // remix would lower it by 3 dB).
      if (codec->ch_layout.nb_channels == 1 && layout.nb_channels == 2) {
        AVFilterContext* spread = filter("pan", "spread" + std::to_string(i), "stereo|c0=c0|c1=c0");
        link(decoders[i].source, spread, 0);
        heads[i] = spread;
      }
    }
    const std::string target = "sample_rates=" + std::to_string(rate) + ":channel_layouts=" + layoutName;
    AVFilterContext* last = nullptr;
    if (decoders.size() == 1) {
      last = heads[0];
    } else {
      AVFilterContext* mix = filter("amix", "mix",
                                    "inputs=" + std::to_string(decoders.size()) + ":normalize=0:duration=longest");
      for (std::size_t i = 0; i < decoders.size(); ++i) {
        AVFilterContext* format = filter("aformat", "format" + std::to_string(i), "sample_fmts=fltp:" + target);
        link(heads[i], format, 0);
        link(format, mix, static_cast<unsigned>(i));
      }
      last = mix;
    }
    std::string outputFormat = floatSamples ? "sample_fmts=flt:" : "sample_fmts=s16:";
    outputFormat += target;
    AVFilterContext* output = filter("aformat", "output", outputFormat);
    link(last, output, 0);
    sink = filter("abuffersink", "out", "");
    link(output, sink, 0);
    const int configured = avfilter_graph_config(graph, nullptr);
    if (configured < 0) fail(AudioDecodeFailure::Kind::cannotStart, mediaErrorText(configured));
  }

  void push(Decoder& decoder, AVFrame* frame) {
    if (frame) {
      frame->pts = decoder.samplesSent;
      decoder.samplesSent += frame->nb_samples;
    }
    const int added = av_buffersrc_add_frame_flags(decoder.source, frame, 0);
    if (added < 0) fail(AudioDecodeFailure::Kind::readFailed, mediaErrorText(added));
  }

  void drain(Decoder& decoder) {
    for (;;) {
      const int received = avcodec_receive_frame(decoder.codec, decoded);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received == AVERROR_INVALIDDATA) continue;  // one damaged frame is left out, as players do
      if (received < 0) fail(AudioDecodeFailure::Kind::readFailed, mediaErrorText(received));
      push(decoder, decoded);
      av_frame_unref(decoded);
    }
  }

  // Reads one packet and hands what it decodes to the mix; at the end flushes every decoder.
  void feed() {
    const int read = av_read_frame(input, packet);
    if (read == AVERROR_EOF) {
      for (Decoder& decoder : decoders) {
        avcodec_send_packet(decoder.codec, nullptr);
        drain(decoder);
        push(decoder, nullptr);
      }
      inputEnded = true;
      return;
    }
    if (read < 0) fail(AudioDecodeFailure::Kind::readFailed, mediaErrorText(read));
    const int position = packet->stream_index >= 0 && packet->stream_index < static_cast<int>(decoderOfStream.size())
                             ? decoderOfStream[packet->stream_index]
                             : -1;
    if (position >= 0) {
      Decoder& decoder = decoders[position];
      const int sent = avcodec_send_packet(decoder.codec, packet);
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
        fail(AudioDecodeFailure::Kind::readFailed, mediaErrorText(sent));
      }
      drain(decoder);
    } else {
      av_packet_unref(packet);
    }
  }
};

AudioReader::AudioReader(const std::filesystem::path& file, std::optional<int> sampleRate,
                         std::optional<int> channels)
    : AudioReader(file, Options{sampleRate, channels}) {}

AudioReader::AudioReader(const std::filesystem::path& file, const Options& options)
    : state_(std::make_unique<State>()) {
  const std::optional<int>& sampleRate = options.sampleRate;
  const std::optional<int>& channels = options.channels;
  if ((sampleRate && *sampleRate <= 0) || (channels && *channels <= 0)) {
    throw std::invalid_argument("AudioReader: the sample rate and channel count must be positive");
  }
  State& s = *state_;
  s.floatSamples = options.floatSamples;
  s.input = openMediaInput(file).release();
  const int found = avformat_find_stream_info(s.input, nullptr);
  if (found < 0) {
    throw std::runtime_error("Could not open \"" + file.filename().string() + "\" as media: " + mediaErrorText(found) + ".");
  }

  s.decoderOfStream.assign(s.input->nb_streams, -1);
  for (unsigned i = 0; i < s.input->nb_streams; ++i) {
    AVStream* stream = s.input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || (options.firstStreamOnly && !s.decoders.empty())) {
      stream->discard = AVDISCARD_ALL;  // packets of unread streams are never demuxed further
      continue;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    Decoder decoder;
    decoder.streamIndex = static_cast<int>(i);
    decoder.codec = codec ? avcodec_alloc_context3(codec) : nullptr;
    s.decoderOfStream[i] = static_cast<int>(s.decoders.size());
    s.decoders.push_back(decoder);
    if (!codec || !s.decoders.back().codec ||
        avcodec_parameters_to_context(s.decoders.back().codec, stream->codecpar) < 0) {
      State::fail(AudioDecodeFailure::Kind::cannotDecode, "");
    }
    s.decoders.back().codec->pkt_timebase = stream->time_base;
    const int started = avcodec_open2(s.decoders.back().codec, codec, nullptr);
    if (started < 0) State::fail(AudioDecodeFailure::Kind::cannotStart, mediaErrorText(started));
    if (s.decoders.back().codec->sample_rate <= 0 || s.decoders.back().codec->ch_layout.nb_channels <= 0) {
      State::fail(AudioDecodeFailure::Kind::cannotDecode, "");
    }
  }
  if (s.decoders.empty()) State::fail(AudioDecodeFailure::Kind::noAudioTrack, "");

  const AVCodecContext* first = s.decoders.front().codec;
  s.rate = sampleRate.value_or(first->sample_rate);
  AVChannelLayout layout{};
  if (channels) {
    av_channel_layout_default(&layout, *channels);
  } else if (first->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, first->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&layout, &first->ch_layout);
  }
  s.channelCount = layout.nb_channels;
  try {
    s.buildGraph(layout);
  } catch (...) {
    av_channel_layout_uninit(&layout);
    throw;
  }
  av_channel_layout_uninit(&layout);

  s.packet = av_packet_alloc();
  s.decoded = av_frame_alloc();
  s.mixed = av_frame_alloc();
  if (!s.packet || !s.decoded || !s.mixed) State::fail(AudioDecodeFailure::Kind::cannotDecode, "out of memory");
}

AudioReader::~AudioReader() = default;

int AudioReader::sampleRate() const { return state_->rate; }
int AudioReader::channels() const { return state_->channelCount; }
int AudioReader::bytesPerSample() const { return state_->floatSamples ? 4 : 2; }

std::optional<std::string_view> AudioReader::next(std::stop_token stop) {
  State& s = *state_;
  av_frame_unref(s.mixed);
  while (!s.outputEnded) {
    const int got = av_buffersink_get_frame(s.sink, s.mixed);
    if (got >= 0) {
      if (s.mixed->nb_samples <= 0) {
        av_frame_unref(s.mixed);
        continue;
      }
      const std::size_t bytes =
          static_cast<std::size_t>(s.mixed->nb_samples) * s.channelCount * (s.floatSamples ? 4 : 2);
      return std::string_view(reinterpret_cast<const char*>(s.mixed->data[0]), bytes);
    }
    if (got == AVERROR_EOF) {
      s.outputEnded = true;
      break;
    }
    if (got != AVERROR(EAGAIN)) State::fail(AudioDecodeFailure::Kind::readFailed, mediaErrorText(got));
    if (s.inputEnded) {
      s.outputEnded = true;  // the graph wants more but there is none
      break;
    }
    if (stop.stop_requested()) throw TaskCancelled();
    s.feed();
  }
  return std::nullopt;
}

}  // namespace vb::platform

#include "Platform/Media/TakeVideoEncoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Media/EncoderSettings.hpp"
#include "Platform/Media/EncoderSetup.hpp"
#include "Platform/Media/MediaInput.hpp"
#include "Platform/Wait.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vb::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* noDuration = "The take has no duration to finish.";
constexpr const char* noVideo = "The rendered file has no video track.";
constexpr const char* noFrame = "The rendered video has no frame to hold.";
constexpr const char* cannotPrepare = "Could not prepare the finished video.";

[[noreturn]] void fail(const std::string& text) { throw TakeVideoFailure(text); }

// The caller's stop request and the time limit, asked by the work loop before every frame and by
// FFmpeg's file reads and writes through the interrupt callback.
struct Interruption {
  std::stop_token stop;
  double deadline = 0;

  bool due() const { return stop.stop_requested() || Clock::uptime() >= deadline; }
  void check() const {
    if (due()) throw TaskCancelled();
  }
  static int callback(void* opaque) { return static_cast<const Interruption*>(opaque)->due() ? 1 : 0; }
  AVIOInterruptCB callbackValue() { return AVIOInterruptCB{&Interruption::callback, this}; }
};

using encoding::Codec;
using encoding::Frame;
using encoding::Graph;
using encoding::InOutFree;
using encoding::Packet;

// The output file: its muxer, and the temporary file beside the target that it writes until the
// video is complete. Whatever ends before `commit` removes the temporary file.
class PendingVideo {
 public:
  PendingVideo(const fs::path& target, Interruption& interruption) : target_(target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + "-XXXXXX.mp4")).string();
    const int descriptor = mkstemps(pattern.data(), 4);
    if (descriptor < 0) {
      fail("Could not write the finished video in \"" + folder.string() + "\": " +
           std::generic_category().message(errno) + ".");
    }
    temporary_ = pattern;
    // A finished video is shared media like the library's other files, not a private one.
    ::fchmod(descriptor, 0644);
    ::close(descriptor);
    try {
      if (avformat_alloc_output_context2(&muxer_, nullptr, "mp4", nullptr) < 0 || !muxer_) fail(cannotPrepare);
      muxer_->interrupt_callback = interruption.callbackValue();
      AVDictionary* options = nullptr;
      av_dict_set(&options, "protocol_whitelist", "file", 0);
      const AVIOInterruptCB interrupt = interruption.callbackValue();
      const int opened =
          avio_open2(&muxer_->pb, ("file:" + temporary_.string()).c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
      av_dict_free(&options);
      if (opened < 0) {
        interruption.check();
        fail("Could not write the finished video: " + mediaErrorText(opened) + ".");
      }
    } catch (...) {
      release();
      throw;
    }
  }
  ~PendingVideo() { release(); }
  PendingVideo(const PendingVideo&) = delete;
  PendingVideo& operator=(const PendingVideo&) = delete;

  AVFormatContext* muxer() { return muxer_; }

  // Closes the file and moves it over the target.
  void commit() {
    const int closed = avio_closep(&muxer_->pb);
    if (closed < 0) fail("Could not write the finished video: " + mediaErrorText(closed) + ".");
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) fail("Could not save the finished video as \"" + target_.filename().string() + "\": " + error.message() + ".");
    committed_ = true;
  }

 private:
  void release() noexcept {
    if (muxer_) {
      if (muxer_->pb) avio_closep(&muxer_->pb);
      avformat_free_context(muxer_);
      muxer_ = nullptr;
    }
    if (!committed_) {
      std::error_code ignored;
      fs::remove(temporary_, ignored);
    }
  }

  fs::path target_;
  fs::path temporary_;
  AVFormatContext* muxer_ = nullptr;
  bool committed_ = false;
};

// One decoded stream of one input file, fed into the filter graph.
struct Source {
  std::string name;
  MediaInput input;
  AVStream* stream = nullptr;
  Codec decoder;
  AVFilterContext* buffer = nullptr;
  bool isVideo = false;
  // Seconds of this source already handed to the graph; the loop reads the one furthest behind.
  double position = 0;
  // Nothing after this many seconds can reach the result, so reading stops there.
  double cutoff = 0;
  bool ended = false;
  // Video: the first frame's time, where the picture starts. Audio: samples handed on so far.
  std::int64_t firstPts = AV_NOPTS_VALUE;
  std::int64_t lastPts = AV_NOPTS_VALUE;
  std::int64_t frameTicks = 0;
  std::int64_t samplesSent = 0;
};

std::string fileName(const fs::path& file) { return "\"" + file.filename().string() + "\""; }

// Opens `file` and its first stream of `type`; a file without one has no `stream`.
Source openSource(const fs::path& file, AVMediaType type, Interruption& interruption) {
  Source source;
  source.name = fileName(file);
  source.isVideo = type == AVMEDIA_TYPE_VIDEO;
  source.input = openMediaInput(file, interruption.callbackValue());
  AVFormatContext* input = source.input.get();
  const int found = avformat_find_stream_info(input, nullptr);
  if (found < 0) {
    interruption.check();
    throw std::runtime_error("Could not open " + source.name + " as media: " + mediaErrorText(found) + ".");
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (!source.stream && stream->codecpar->codec_type == type) {
      source.stream = stream;
    } else {
      stream->discard = AVDISCARD_ALL;  // never demuxed further
    }
  }
  if (!source.stream) return source;
  const AVCodec* codec = avcodec_find_decoder(source.stream->codecpar->codec_id);
  if (!codec) fail("Could not decode " + source.name + ": no decoder for its " + (source.isVideo ? "picture." : "sound."));
  source.decoder.reset(avcodec_alloc_context3(codec));
  if (!source.decoder || avcodec_parameters_to_context(source.decoder.get(), source.stream->codecpar) < 0) fail(cannotPrepare);
  source.decoder->pkt_timebase = source.stream->time_base;
  source.decoder->thread_count = 0;  // as many as the machine has
  const int opened = avcodec_open2(source.decoder.get(), codec, nullptr);
  if (opened < 0) fail("Could not decode " + source.name + ": " + mediaErrorText(opened) + ".");
  return source;
}

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string rational(AVRational value) { return std::to_string(value.num) + "/" + std::to_string(value.den); }

AVFilterContext* makeFilter(AVFilterGraph* graph, const char* filter, const char* label, const std::string& arguments) {
  AVFilterContext* context = nullptr;
  const int made = avfilter_graph_create_filter(&context, avfilter_get_by_name(filter), label,
                                                arguments.empty() ? nullptr : arguments.c_str(), nullptr, graph);
  if (made < 0) fail(cannotPrepare);
  return context;
}

// The audio part of the graph for one source: to 48 kHz stereo float (a mono source on both
// sides at full level), from its start, cut at the take's end, at `level`.
std::string audioChain(const Source& source, const std::string& in, const std::string& out, double end, double level) {
  std::string chain = "[" + in + "]";
  if (source.decoder->ch_layout.nb_channels == 1) chain += "pan=stereo|c0=c0|c1=c0,";
  chain += "aresample=" + std::to_string(EncoderSettings::audioSampleRate) +
           ",aformat=sample_fmts=fltp:channel_layouts=stereo,atrim=end=" + seconds(end);
  if (level != 1.0) chain += ",volume=" + seconds(level);
  return chain + "[" + out + "]";
}

AVFilterContext* audioBuffer(AVFilterGraph* graph, const Source& source, const char* label) {
  const AVCodecContext* codec = source.decoder.get();
  AVChannelLayout layout{};
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, codec->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&layout, &codec->ch_layout);
  }
  const std::string arguments = "time_base=1/" + std::to_string(codec->sample_rate) +
                                ":sample_rate=" + std::to_string(codec->sample_rate) +
                                ":sample_fmt=" + av_get_sample_fmt_name(codec->sample_fmt) +
                                ":channel_layout=" + channelLayoutText(layout);
  av_channel_layout_uninit(&layout);
  return makeFilter(graph, "abuffer", label, arguments);
}

struct Output {
  AVFilterContext* sink = nullptr;
  Codec encoder;
  AVStream* stream = nullptr;
  // Video: one frame's length in the encoder's time base, given to packets the encoder leaves
  // without one (libx264 does), so the last frame keeps its length in the file.
  std::int64_t frameTicks = 0;
  bool done = false;
};

class Encode {
 public:
  Encode(const TakeVideoInputs& inputs, std::stop_token stop) : inputs_(inputs) {
    interruption_.stop = std::move(stop);
    interruption_.deadline = Clock::uptime() + std::max(0.0, inputs.timeLimit);
  }

  bool run() {
    encoding::quietFFmpeg();
    interruption_.check();
    const double frames600 = inputs_.duration * 600.0;
    if (!std::isfinite(inputs_.duration) || inputs_.duration <= 0 || !(frames600 < 9e15) || std::llround(frames600) <= 0) {
      fail(noDuration);
    }
    target_ = static_cast<double>(std::llround(frames600)) / 600.0;

    sources_.reserve(3);
    sources_.push_back(openSource(inputs_.raw, AVMEDIA_TYPE_VIDEO, interruption_));
    Source& picture = sources_.back();
    if (!picture.stream) fail(noVideo);
    planPicture(picture);

    if (inputs_.voice) {
      Source voice = openSource(inputs_.audio, AVMEDIA_TYPE_AUDIO, interruption_);
      if (voice.stream) sources_.push_back(std::move(voice));
    }
    bool mixed = false;
    if (inputs_.background) {
      Source background = openSource(*inputs_.background, AVMEDIA_TYPE_AUDIO, interruption_);
      if (background.stream) {
        sources_.push_back(std::move(background));
        mixed = true;
      }
    }
    for (Source& source : sources_) source.cutoff = source.isVideo ? picture_ : target_;

    buildGraph(mixed);
    PendingVideo file(inputs_.output, interruption_);
    openEncoders(file.muxer());
    const int header = avformat_write_header(file.muxer(), nullptr);
    if (header < 0) {
      interruption_.check();
      fail("Could not write the finished video: " + mediaErrorText(header) + ".");
    }
    pump(file.muxer());
    const int trailer = av_write_trailer(file.muxer());
    if (trailer < 0) {
      interruption_.check();
      fail("Could not write the finished video: " + mediaErrorText(trailer) + ".");
    }
    file.commit();
    return mixed;
  }

 private:
  // M, the picture's own length, and the length of one held frame.
  void planPicture(Source& picture) {
    const AVFormatContext* input = picture.input.get();
    double length = target_;
    if (input->duration != AV_NOPTS_VALUE && input->duration >= 0) {
      length = std::min(length, static_cast<double>(input->duration) / AV_TIME_BASE);
    }
    if (picture.stream->duration != AV_NOPTS_VALUE && picture.stream->duration >= 0) {
      length = std::min(length, static_cast<double>(picture.stream->duration) * av_q2d(picture.stream->time_base));
    }
    rate_ = av_guess_frame_rate(picture.input.get(), picture.stream, nullptr);
    if (rate_.num <= 0 || rate_.den <= 0) rate_ = AVRational{30, 1};
    // One frame at 1/600 s steps, halves away from zero; the hold repeats a piece of the
    // picture that long, which must not be empty.
    const double frame600 = std::round(av_q2d(av_inv_q(rate_)) * 600.0);
    const double piece600 = std::min(frame600, length * 600.0);
    if (length <= 0 || std::llround(piece600) <= 0) fail(noFrame);
    picture_ = length;
    picture.frameTicks = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate_), picture.stream->time_base));
  }

  void buildGraph(bool mixed) {
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) fail(cannotPrepare);
    Source& picture = sources_.front();
    const AVCodecContext* video = picture.decoder.get();
    if (video->width <= 0 || video->height <= 0 || video->pix_fmt == AV_PIX_FMT_NONE) fail(noVideo);
    AVRational aspect = video->sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{0, 1};
    picture.buffer = makeFilter(graph_.get(), "buffer", "picture",
                                "video_size=" + std::to_string(video->width) + "x" + std::to_string(video->height) +
                                    ":pix_fmt=" + std::to_string(video->pix_fmt) +
                                    ":time_base=" + rational(picture.stream->time_base) +
                                    ":pixel_aspect=" + rational(aspect) + ":frame_rate=" + rational(rate_));
    const double frame = av_q2d(av_inv_q(rate_));
    // Cut at M; the last frame held for as long as may be wanted; cut at T.
    std::string description = "[picture]trim=end=" + seconds(picture_) +
                              ",tpad=stop_mode=clone:stop_duration=" + seconds(target_ + 2 * frame) +
                              ",trim=end=" + seconds(target_) + ",format=pix_fmts=" +
                              EncoderSettings::pixelFormat + "[video]";
    std::vector<std::string> sounds;
    for (std::size_t i = 1; i < sources_.size(); ++i) {
      const std::string label = "sound" + std::to_string(i);
      sources_[i].buffer = audioBuffer(graph_.get(), sources_[i], label.c_str());
      const bool isBackground = mixed && i + 1 == sources_.size();
      description += ";" + audioChain(sources_[i], label, "level" + std::to_string(i), target_, isBackground ? 0.6 : 1.0);
      sounds.push_back("level" + std::to_string(i));
    }
    const std::string format = "aformat=sample_fmts=fltp:sample_rates=" + std::to_string(EncoderSettings::audioSampleRate) +
                               ":channel_layouts=stereo";
    if (sounds.size() == 1) {
      description += ";[" + sounds[0] + "]" + format + "[sound]";
    } else if (sounds.size() == 2) {
      // Without normalisation amix would lower both sources.
      description += ";[" + sounds[0] + "][" + sounds[1] + "]amix=inputs=2:normalize=0:duration=longest," + format + "[sound]";
    }

    videoOut_.sink = makeFilter(graph_.get(), "buffersink", "video", "");
    if (!sounds.empty()) audioOut_.sink = makeFilter(graph_.get(), "abuffersink", "sound", "");

    // The graph's open ends: the sources' outputs and the sinks' inputs, by label.
    AVFilterInOut* opens = nullptr;
    AVFilterInOut* ends = nullptr;
    auto add = [](AVFilterInOut** list, AVFilterContext* context, const char* label) {
      AVFilterInOut* entry = avfilter_inout_alloc();
      if (!entry) fail(cannotPrepare);
      entry->name = av_strdup(label);
      entry->filter_ctx = context;
      entry->pad_idx = 0;
      entry->next = *list;
      *list = entry;
    };
    add(&opens, picture.buffer, "picture");
    for (std::size_t i = 1; i < sources_.size(); ++i) add(&opens, sources_[i].buffer, sources_[i].buffer->name);
    add(&ends, videoOut_.sink, "video");
    if (audioOut_.sink) add(&ends, audioOut_.sink, "sound");
    std::unique_ptr<AVFilterInOut, InOutFree> keepOpens(opens);
    std::unique_ptr<AVFilterInOut, InOutFree> keepEnds(ends);
    AVFilterInOut* inputs = keepEnds.release();
    AVFilterInOut* outputs = keepOpens.release();
    const int parsed = avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (parsed < 0) fail(cannotPrepare);
    const int configured = avfilter_graph_config(graph_.get(), nullptr);
    if (configured < 0) fail(cannotPrepare);
  }

  void openEncoders(AVFormatContext* muxer) {
    {
      const AVCodec* codec = avcodec_find_encoder_by_name(EncoderSettings::videoEncoder);
      videoOut_.encoder = encoding::encoderFor(codec);
      AVCodecContext* encoder = videoOut_.encoder.get();
      if (!encoder) fail(cannotPrepare);
      encoder->width = av_buffersink_get_w(videoOut_.sink);
      encoder->height = av_buffersink_get_h(videoOut_.sink);
      encoder->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(videoOut_.sink));
      encoder->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(videoOut_.sink);
      encoder->time_base = av_buffersink_get_time_base(videoOut_.sink);
      encoder->framerate = rate_;
      const int opened = encoding::openPictureEncoder(encoder, codec, muxer);
      if (opened < 0) fail("Could not encode the finished video: " + mediaErrorText(opened) + ".");
      videoOut_.frameTicks = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate_), encoder->time_base));
      videoOut_.stream = encoding::addEncodedStream(muxer, encoder);
      if (!videoOut_.stream) fail(cannotPrepare);
      videoOut_.stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
      // A rotated or mirrored render keeps the way it is shown.
      std::size_t size = 0;
      if (const std::uint8_t* matrix = av_stream_get_side_data(sources_.front().stream, AV_PKT_DATA_DISPLAYMATRIX, &size)) {
        if (std::uint8_t* copy = av_stream_new_side_data(videoOut_.stream, AV_PKT_DATA_DISPLAYMATRIX, size)) {
          std::memcpy(copy, matrix, size);
        }
      }
    }
    if (!audioOut_.sink) return;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audioOut_.encoder = encoding::encoderFor(codec);
    AVCodecContext* encoder = audioOut_.encoder.get();
    if (!encoder) fail(cannotPrepare);
    const int opened = encoding::openSoundEncoder(encoder, codec, muxer);
    if (opened < 0) fail("Could not encode the finished video's sound: " + mediaErrorText(opened) + ".");
    if (encoder->frame_size > 0) av_buffersink_set_frame_size(audioOut_.sink, static_cast<unsigned>(encoder->frame_size));
    audioOut_.stream = encoding::addEncodedStream(muxer, encoder);
    if (!audioOut_.stream) fail(cannotPrepare);
  }

  // Reads the source furthest behind, one packet at a time, and encodes whatever the graph lets
  // through, until both sinks have ended.
  void pump(AVFormatContext* muxer) {
    packet_.reset(av_packet_alloc());
    decoded_.reset(av_frame_alloc());
    filtered_.reset(av_frame_alloc());
    if (!packet_ || !decoded_ || !filtered_) fail(cannotPrepare);
    std::vector<Output*> outputs{&videoOut_};
    if (audioOut_.sink) outputs.push_back(&audioOut_);
    for (;;) {
      interruption_.check();
      bool open = false;
      for (Output* output : outputs) {
        if (!output->done) pull(*output, muxer);
        open = open || !output->done;
      }
      if (!open) return;
      Source* next = nullptr;
      for (Source& source : sources_) {
        if (!source.ended && (!next || source.position < next->position)) next = &source;
      }
      // Every source has ended, so the graph has had everything; a sink still waiting would wait
      // for ever.
      if (!next) fail("Could not encode the finished video: the picture or sound stopped early.");
      feed(*next);
    }
  }

  void feed(Source& source) {
    AVPacket* packet = packet_.get();
    const int read = av_read_frame(source.input.get(), packet);
    if (read == AVERROR_EOF) {
      avcodec_send_packet(source.decoder.get(), nullptr);
      drain(source);
      end(source);
      return;
    }
    if (read < 0) {
      interruption_.check();
      fail("Could not read " + source.name + ": " + mediaErrorText(read) + ".");
    }
    if (packet->stream_index != source.stream->index) {
      av_packet_unref(packet);
      return;
    }
    const int sent = avcodec_send_packet(source.decoder.get(), packet);
    av_packet_unref(packet);
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
      fail("Could not decode " + source.name + ": " + mediaErrorText(sent) + ".");
    }
    drain(source);
  }

  void drain(Source& source) {
    AVFrame* frame = decoded_.get();
    while (!source.ended) {
      const int received = avcodec_receive_frame(source.decoder.get(), frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received == AVERROR_INVALIDDATA) continue;  // one damaged frame is left out, as players do
      if (received < 0) fail("Could not decode " + source.name + ": " + mediaErrorText(received) + ".");
      if (source.isVideo) {
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = source.lastPts == AV_NOPTS_VALUE ? 0 : source.lastPts + source.frameTicks;
        if (source.firstPts == AV_NOPTS_VALUE) source.firstPts = pts;
        // The picture starts with its first frame, wherever the stream's clock starts.
        const std::int64_t from = pts - source.firstPts;
        source.position = static_cast<double>(from) * av_q2d(source.stream->time_base);
        if (source.position >= source.cutoff || (source.lastPts != AV_NOPTS_VALUE && pts <= source.lastPts)) {
          av_frame_unref(frame);
          if (source.position >= source.cutoff) {
            end(source);
            return;
          }
          continue;  // a frame out of order would break the file's time line
        }
        source.lastPts = pts;
        frame->pts = from;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
      } else {
        frame->pts = source.samplesSent;
        source.samplesSent += frame->nb_samples;
        source.position = static_cast<double>(source.samplesSent) / source.decoder->sample_rate;
      }
      const int added = av_buffersrc_add_frame_flags(source.buffer, frame, 0);
      av_frame_unref(frame);
      if (added < 0 && added != AVERROR_EOF) fail("Could not encode the finished video: " + mediaErrorText(added) + ".");
      if (!source.isVideo && source.position >= source.cutoff) end(source);
    }
  }

  // Closes the source's way into the graph. The picture ends one frame after its last frame, so
  // a held frame follows it at the right time.
  void end(Source& source) {
    if (source.ended) return;
    source.ended = true;
    std::int64_t at = AV_NOPTS_VALUE;
    if (source.isVideo) {
      // A picture stream that decodes to nothing leaves no frame to hold.
      if (source.lastPts == AV_NOPTS_VALUE) fail(noFrame);
      at = source.lastPts - source.firstPts + source.frameTicks;
    } else {
      at = source.samplesSent;
    }
    const int closed = av_buffersrc_close(source.buffer, at, 0);
    if (closed < 0 && closed != AVERROR_EOF) fail("Could not encode the finished video: " + mediaErrorText(closed) + ".");
  }

  void pull(Output& output, AVFormatContext* muxer) {
    AVFrame* frame = filtered_.get();
    for (;;) {
      const int got = av_buffersink_get_frame(output.sink, frame);
      if (got == AVERROR(EAGAIN)) return;
      if (got == AVERROR_EOF) {
        write(output, nullptr, muxer);
        output.done = true;
        return;
      }
      if (got < 0) fail("Could not encode the finished video: " + mediaErrorText(got) + ".");
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      write(output, frame, muxer);
      av_frame_unref(frame);
      interruption_.check();
      if (inputs_.progress && &output == &videoOut_) {
        inputs_.progress(static_cast<double>(lastVideoPts_) * av_q2d(videoOut_.encoder->time_base));
      }
    }
  }

  // Encodes one frame (none flushes the encoder) and writes the packets it gives.
  void write(Output& output, AVFrame* frame, AVFormatContext* muxer) {
    AVCodecContext* encoder = output.encoder.get();
    if (frame && &output == &videoOut_) lastVideoPts_ = frame->pts;
    const int sent = avcodec_send_frame(encoder, frame);
    if (sent < 0 && sent != AVERROR_EOF) fail("Could not encode the finished video: " + mediaErrorText(sent) + ".");
    AVPacket* packet = packet_.get();
    for (;;) {
      const int received = avcodec_receive_packet(encoder, packet);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail("Could not encode the finished video: " + mediaErrorText(received) + ".");
      if (packet->duration <= 0 && output.frameTicks > 0) packet->duration = output.frameTicks;
      packet->stream_index = output.stream->index;
      av_packet_rescale_ts(packet, encoder->time_base, output.stream->time_base);
      const int written = av_interleaved_write_frame(muxer, packet);
      av_packet_unref(packet);
      if (written < 0) {
        interruption_.check();
        fail("Could not write the finished video: " + mediaErrorText(written) + ".");
      }
    }
  }

  const TakeVideoInputs& inputs_;
  Interruption interruption_;
  double target_ = 0;
  double picture_ = 0;
  AVRational rate_{30, 1};
  std::vector<Source> sources_;
  Graph graph_;
  Output videoOut_;
  Output audioOut_;
  Packet packet_;
  Frame decoded_;
  Frame filtered_;
  std::int64_t lastVideoPts_ = 0;
};

}  // namespace

bool encodeTakeVideo(const TakeVideoInputs& inputs, std::stop_token stop) {
  Encode encode(inputs, std::move(stop));
  return encode.run();
}

}  // namespace vb::platform

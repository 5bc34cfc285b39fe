#include "Platform/Media/FilmJoiner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/Media/AudioReader.hpp"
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
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace vb::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* cannotPrepare = "Could not prepare the joined video.";

[[noreturn]] void fail(const std::string& text) { throw FilmFailure(text); }

using encoding::Codec;
using encoding::Frame;
using encoding::Graph;
using encoding::InOutFree;
using encoding::Packet;
using encoding::quietFFmpeg;

struct Interruption {
  std::stop_token stop;
  bool due() const { return stop.stop_requested(); }
  void check() const {
    if (due()) throw TaskCancelled();
  }
  static int callback(void* opaque) { return static_cast<const Interruption*>(opaque)->due() ? 1 : 0; }
  AVIOInterruptCB callbackValue() { return AVIOInterruptCB{&Interruption::callback, this}; }
};

// An output file of the muxer `format`, opened for writing through the file protocol only.
AVFormatContext* openOutput(const fs::path& file, const char* format, const AVIOInterruptCB* interrupt) {
  AVFormatContext* muxer = nullptr;
  if (avformat_alloc_output_context2(&muxer, nullptr, format, nullptr) < 0 || !muxer) {
    throw std::runtime_error("Could not create \"" + file.filename().string() + "\".");
  }
  if (interrupt) muxer->interrupt_callback = *interrupt;
  // Moving the index to the front reopens the file by these.
  const std::string url = "file:" + file.string();
  muxer->url = av_strdup(url.c_str());
  muxer->protocol_whitelist = av_strdup("file");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avio_open2(&muxer->pb, url.c_str(), AVIO_FLAG_WRITE, interrupt, &options);
  av_dict_free(&options);
  if (opened < 0) {
    avformat_free_context(muxer);
    throw std::runtime_error("Could not create \"" + file.filename().string() + "\": " + mediaErrorText(opened) + ".");
  }
  return muxer;
}

void closeOutput(AVFormatContext*& muxer) {
  if (!muxer) return;
  if (muxer->pb) avio_closep(&muxer->pb);
  avformat_free_context(muxer);
  muxer = nullptr;
}

}  // namespace

// ---- Soundtrack ----

struct SoundtrackWriter::State {
  fs::path file;
  AVFormatContext* muxer = nullptr;
  AVStream* stream = nullptr;
  std::int64_t written = 0;
  std::vector<float> interleaved;
  Packet packet;

  [[noreturn]] void writeFailed(int code) const {
    throw std::runtime_error("Could not write \"" + file.filename().string() + "\": " + mediaErrorText(code) + ".");
  }
};

SoundtrackWriter::SoundtrackWriter(const fs::path& file) : state_(std::make_unique<State>()) {
  quietFFmpeg();
  state_->file = file;
  state_->muxer = openOutput(file, "caf", nullptr);
  try {
    state_->stream = avformat_new_stream(state_->muxer, nullptr);
    if (!state_->stream) throw std::runtime_error("Could not create \"" + file.filename().string() + "\".");
    AVCodecParameters* parameters = state_->stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = AV_CODEC_ID_PCM_F32LE;
    parameters->sample_rate = soundtrackSampleRate;
    av_channel_layout_default(&parameters->ch_layout, 2);
    parameters->bits_per_coded_sample = 32;
    parameters->block_align = 8;
    parameters->bit_rate = static_cast<std::int64_t>(soundtrackSampleRate) * 64;
    state_->stream->time_base = AVRational{1, soundtrackSampleRate};
    const int header = avformat_write_header(state_->muxer, nullptr);
    if (header < 0) state_->writeFailed(header);
    state_->packet.reset(av_packet_alloc());
    if (!state_->packet) throw std::bad_alloc();
  } catch (...) {
    closeOutput(state_->muxer);
    throw;
  }
}

SoundtrackWriter::~SoundtrackWriter() { closeOutput(state_->muxer); }

void SoundtrackWriter::append(const float* left, const float* right, std::size_t frames) {
  if (!state_->muxer) throw std::runtime_error("Could not write \"" + state_->file.filename().string() + "\": it is closed.");
  // Pieces of a tenth of a second keep the packets, and the memory they need, small.
  constexpr std::size_t piece = soundtrackSampleRate / 10;
  for (std::size_t at = 0; at < frames; at += piece) {
    const std::size_t count = std::min(piece, frames - at);
    state_->interleaved.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      state_->interleaved[2 * i] = left[at + i];
      state_->interleaved[2 * i + 1] = right[at + i];
    }
    AVPacket* packet = state_->packet.get();
    const int size = static_cast<int>(count * 2 * sizeof(float));
    if (av_new_packet(packet, size) < 0) throw std::bad_alloc();
    std::memcpy(packet->data, state_->interleaved.data(), static_cast<std::size_t>(size));
    packet->pts = packet->dts = state_->written;
    packet->duration = static_cast<std::int64_t>(count);
    packet->stream_index = state_->stream->index;
    av_packet_rescale_ts(packet, AVRational{1, soundtrackSampleRate}, state_->stream->time_base);
    const int written = av_write_frame(state_->muxer, packet);
    av_packet_unref(packet);
    if (written < 0) state_->writeFailed(written);
    state_->written += static_cast<std::int64_t>(count);
  }
}

void SoundtrackWriter::close() {
  if (!state_->muxer) return;
  const int trailer = av_write_trailer(state_->muxer);
  const int closed = avio_closep(&state_->muxer->pb);
  avformat_free_context(state_->muxer);
  state_->muxer = nullptr;
  if (trailer < 0) state_->writeFailed(trailer);
  if (closed < 0) state_->writeFailed(closed);
}

// ---- Film ----

namespace {

struct Output {
  Codec encoder;
  AVStream* stream = nullptr;
};

// The picture of one clip: its decoder and the graph that turns, fits and centres it.
struct ClipPicture {
  MediaInput input;
  AVStream* stream = nullptr;
  Codec decoder;
  Graph graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  bool ended = false;
  std::int64_t firstPts = AV_NOPTS_VALUE;
  std::int64_t lastPts = AV_NOPTS_VALUE;
  // One frame's length in units, for a frame time the stream leaves out and for the window check.
  std::int64_t frameUnits = filmUnitsPerSecond / filmFrameRate;
};

class Join {
 public:
  Join(const FilmJoinInputs& inputs, std::stop_token stop) : inputs_(inputs) {
    interruption_.stop = std::move(stop);
    clock_ = inputs.clock ? inputs.clock : [] { return Clock::uptime(); };
  }
  ~Join() { closeOutput(muxer_); }

  void run() {
    quietFFmpeg();
    interruption_.check();
    if (inputs_.width <= 0 || inputs_.height <= 0 || inputs_.width % 2 || inputs_.height % 2) fail(cannotPrepare);
    for (const FilmClip& clip : inputs_.clips) {
      if (clip.durationUnits <= 0) fail(clip.label + ": the video is shorter than its edit point.");
      total_ += clip.durationUnits;
    }
    if (total_ <= 0) fail(cannotPrepare);

    packet_.reset(av_packet_alloc());
    if (!packet_) fail(cannotPrepare);

    const AVIOInterruptCB interrupt = interruption_.callbackValue();
    muxer_ = openOutput(inputs_.output, "mp4", &interrupt);
    av_dict_set(&muxer_->metadata, "title", inputs_.title.c_str(), 0);
    openVideoEncoder();
    openSound();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int header = avformat_write_header(muxer_, &options);
    av_dict_free(&options);
    if (header < 0) {
      interruption_.check();
      fail("Could not write the joined video: " + mediaErrorText(header) + ".");
    }
    lastReport_ = clock_();

    std::int64_t cursor = 0;
    for (const FilmClip& clip : inputs_.clips) {
      interruption_.check();
      placeClip(clip, cursor);
      cursor += clip.durationUnits;
    }
    encodeVideo(nullptr);
    pumpSound(soundFrames_, true);
    const int trailer = av_write_trailer(muxer_);
    if (trailer < 0) {
      interruption_.check();
      fail("Could not write the joined video: " + mediaErrorText(trailer) + ".");
    }
    const int closed = avio_closep(&muxer_->pb);
    if (closed < 0) fail("Could not write the joined video: " + mediaErrorText(closed) + ".");
  }

 private:
  void openVideoEncoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name(EncoderSettings::videoEncoder);
    video_.encoder = encoding::encoderFor(codec);
    AVCodecContext* encoder = video_.encoder.get();
    if (!encoder) fail(cannotPrepare);
    encoder->width = inputs_.width;
    encoder->height = inputs_.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->sample_aspect_ratio = AVRational{1, 1};
    encoder->time_base = AVRational{1, filmFrameRate};
    encoder->framerate = AVRational{filmFrameRate, 1};
    const int opened = encoding::openPictureEncoder(encoder, codec, muxer_);
    if (opened < 0) fail("Could not encode the joined video: " + mediaErrorText(opened) + ".");
    video_.stream = encoding::addEncodedStream(muxer_, encoder);
    if (!video_.stream) fail(cannotPrepare);
    video_.stream->avg_frame_rate = encoder->framerate;
  }

  void openSound() {
    if (inputs_.soundtrack.empty()) return;
    try {
      sound_.emplace(inputs_.soundtrack, AudioReader::Options{soundtrackSampleRate, 2, true, true});
    } catch (const AudioDecodeFailure& failure) {
      if (failure.kind == AudioDecodeFailure::Kind::noAudioTrack) return;  // a silent film
      fail("Could not read the joined sound: " +
           (failure.description.empty() ? std::string("it cannot be decoded") : failure.description) + ".");
    }
    soundFrames_ = total_ * soundtrackSampleRate / filmUnitsPerSecond;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audio_.encoder = encoding::encoderFor(codec);
    AVCodecContext* encoder = audio_.encoder.get();
    if (!encoder) fail(cannotPrepare);
    const int opened = encoding::openSoundEncoder(encoder, codec, muxer_);
    if (opened < 0) fail("Could not encode the joined video's sound: " + mediaErrorText(opened) + ".");
    audio_.stream = encoding::addEncodedStream(muxer_, encoder);
    if (!audio_.stream) fail(cannotPrepare);
    soundFrame_.reset(av_frame_alloc());
    if (!soundFrame_) fail(cannotPrepare);
  }

  // Encodes the soundtrack up to `until` frames (all that is left at the end when `last`).
  void pumpSound(std::int64_t until, bool last) {
    if (!sound_ || soundDone_) return;
    AVCodecContext* encoder = audio_.encoder.get();
    const std::int64_t size = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    until = std::min(until, soundFrames_);
    while (soundSent_ < until && (last || soundSent_ + size <= until)) {
      const std::int64_t count = std::min(size, soundFrames_ - soundSent_);
      while (static_cast<std::int64_t>(pending_.size() / 2) < count && !soundEnded_) {
        std::optional<std::string_view> batch = sound_->next(interruption_.stop);
        if (!batch) {
          soundEnded_ = true;
          break;
        }
        const std::size_t values = batch->size() / sizeof(float);
        const std::size_t at = pending_.size();
        pending_.resize(at + values);
        std::memcpy(pending_.data() + at, batch->data(), values * sizeof(float));
      }
      const std::int64_t available = std::min<std::int64_t>(count, static_cast<std::int64_t>(pending_.size() / 2));
      if (available <= 0) {
        soundFrames_ = soundSent_;  // the soundtrack is shorter than the film
        break;
      }
      AVFrame* frame = soundFrame_.get();
      av_frame_unref(frame);
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = EncoderSettings::audioSampleRate;
      av_channel_layout_default(&frame->ch_layout, EncoderSettings::audioChannels);
      frame->nb_samples = static_cast<int>(available);
      if (av_frame_get_buffer(frame, 0) < 0) fail(cannotPrepare);
      auto* left = reinterpret_cast<float*>(frame->data[0]);
      auto* right = reinterpret_cast<float*>(frame->data[1]);
      for (std::int64_t i = 0; i < available; ++i) {
        left[i] = pending_[static_cast<std::size_t>(2 * i)];
        right[i] = pending_[static_cast<std::size_t>(2 * i + 1)];
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(2 * available));
      frame->pts = soundSent_;
      soundSent_ += available;
      send(audio_, frame);
    }
    if (last) {
      send(audio_, nullptr);
      soundDone_ = true;
    }
  }

  void send(Output& output, AVFrame* frame) {
    AVCodecContext* encoder = output.encoder.get();
    const int sent = avcodec_send_frame(encoder, frame);
    if (sent < 0 && sent != AVERROR_EOF) fail("Could not encode the joined video: " + mediaErrorText(sent) + ".");
    AVPacket* packet = packet_.get();
    for (;;) {
      const int received = avcodec_receive_packet(encoder, packet);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail("Could not encode the joined video: " + mediaErrorText(received) + ".");
      if (packet->duration <= 0) packet->duration = &output == &video_ ? 1 : encoder->frame_size;
      packet->stream_index = output.stream->index;
      av_packet_rescale_ts(packet, encoder->time_base, output.stream->time_base);
      const int written = av_interleaved_write_frame(muxer_, packet);
      av_packet_unref(packet);
      if (written < 0) {
        interruption_.check();
        fail("Could not write the joined video: " + mediaErrorText(written) + ".");
      }
    }
  }

  void encodeVideo(AVFrame* frame) {
    if (frame) {
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      frame->pts = nextFrame_++;
    }
    send(video_, frame);
    if (!frame) return;
    // The sound keeps pace with the picture, so the muxer never holds much of either.
    pumpSound(nextFrame_ * soundtrackSampleRate / filmFrameRate, false);
    const double now = clock_();
    if (inputs_.progress && now - lastReport_ >= 1.0) {
      lastReport_ = now;
      const double done = static_cast<double>(nextFrame_) * (filmUnitsPerSecond / filmFrameRate) / static_cast<double>(total_);
      inputs_.progress(std::min(1.0, done));
    }
  }

  ClipPicture openPicture(const FilmClip& clip) {
    ClipPicture picture;
    picture.input = openMediaInput(clip.video, interruption_.callbackValue());
    AVFormatContext* input = picture.input.get();
    const int found = avformat_find_stream_info(input, nullptr);
    if (found < 0) {
      interruption_.check();
      throw std::runtime_error("Could not open \"" + clip.video.filename().string() + "\" as media: " +
                               mediaErrorText(found) + ".");
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      AVStream* stream = input->streams[i];
      const bool isPicture = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                             !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
      if (!picture.stream && isPicture) {
        picture.stream = stream;
      } else {
        stream->discard = AVDISCARD_ALL;
      }
    }
    if (!picture.stream) fail(clip.label + ": the rendered file has no video track.");
    const AVCodec* codec = avcodec_find_decoder(picture.stream->codecpar->codec_id);
    if (!codec) fail("Could not decode " + clip.label + ": no decoder for its picture.");
    picture.decoder.reset(avcodec_alloc_context3(codec));
    if (!picture.decoder || avcodec_parameters_to_context(picture.decoder.get(), picture.stream->codecpar) < 0) {
      fail(cannotPrepare);
    }
    picture.decoder->pkt_timebase = picture.stream->time_base;
    picture.decoder->thread_count = 0;
    const int opened = avcodec_open2(picture.decoder.get(), codec, nullptr);
    if (opened < 0) fail("Could not decode " + clip.label + ": " + mediaErrorText(opened) + ".");
    const AVRational rate = av_guess_frame_rate(input, picture.stream, nullptr);
    if (rate.num > 0 && rate.den > 0) {
      const std::int64_t units = av_rescale_q_rnd(1, av_inv_q(rate), AVRational{1, filmUnitsPerSecond},
                                                  static_cast<AVRounding>(AV_ROUND_NEAR_INF));
      if (units > 0) picture.frameUnits = units;
    }
    return picture;
  }

  // The length of the picture in units as the file states it, or -1 when it states none.
  static std::int64_t statedLength(const ClipPicture& picture) {
    if (picture.stream->duration != AV_NOPTS_VALUE && picture.stream->duration > 0) {
      return av_rescale_q(picture.stream->duration, picture.stream->time_base, AVRational{1, filmUnitsPerSecond});
    }
    const AVFormatContext* input = picture.input.get();
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
      return av_rescale_q(input->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, filmUnitsPerSecond});
    }
    return -1;
  }

  // The turn the picture is shown with, in quarter turns clockwise.
  static int quarterTurns(const ClipPicture& picture) {
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(picture.stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
    const double angle = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (!std::isfinite(angle)) return 0;
    // FFmpeg gives the angle counter-clockwise.
    const long turns = std::lround(-angle / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
  }

  void buildGraph(ClipPicture& picture, const FilmClip& clip) {
    const AVCodecContext* decoder = picture.decoder.get();
    if (decoder->width <= 0 || decoder->height <= 0 || decoder->pix_fmt == AV_PIX_FMT_NONE) {
      fail(clip.label + ": the rendered file has no video track.");
    }
    const int turns = quarterTurns(picture);
    AVRational pixel = decoder->sample_aspect_ratio;
    if (pixel.num <= 0 || pixel.den <= 0) pixel = AVRational{1, 1};
    // The size the picture is shown at, square pixels, turned.
    double shownWidth = decoder->width * av_q2d(pixel);
    double shownHeight = decoder->height;
    if (turns % 2) std::swap(shownWidth, shownHeight);
    const double scale = std::min(inputs_.width / std::max(shownWidth, 1.0), inputs_.height / std::max(shownHeight, 1.0));
    const int width = std::clamp(static_cast<int>(std::lround(shownWidth * scale)), 1, inputs_.width);
    const int height = std::clamp(static_cast<int>(std::lround(shownHeight * scale)), 1, inputs_.height);
    const int x = (inputs_.width - width) / 2;
    const int y = (inputs_.height - height) / 2;

    std::string description;
    switch (turns) {
      case 1: description = "transpose=clock,"; break;
      case 2: description = "hflip,vflip,"; break;
      case 3: description = "transpose=cclock,"; break;
      default: break;
    }
    description += "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic,setsar=1,pad=" +
                   std::to_string(inputs_.width) + ":" + std::to_string(inputs_.height) + ":" + std::to_string(x) + ":" +
                   std::to_string(y) + ":black,format=pix_fmts=yuv420p";

    picture.graph.reset(avfilter_graph_alloc());
    if (!picture.graph) fail(cannotPrepare);
    AVFilterGraph* graph = picture.graph.get();
    const std::string arguments =
        "video_size=" + std::to_string(decoder->width) + "x" + std::to_string(decoder->height) +
        ":pix_fmt=" + std::to_string(decoder->pix_fmt) + ":time_base=" + std::to_string(picture.stream->time_base.num) +
        "/" + std::to_string(picture.stream->time_base.den) + ":pixel_aspect=" + std::to_string(pixel.num) + "/" +
        std::to_string(pixel.den);
    if (avfilter_graph_create_filter(&picture.source, avfilter_get_by_name("buffer"), "in", arguments.c_str(), nullptr,
                                     graph) < 0 ||
        avfilter_graph_create_filter(&picture.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0) {
      fail(cannotPrepare);
    }
    std::unique_ptr<AVFilterInOut, InOutFree> outputs(avfilter_inout_alloc());
    std::unique_ptr<AVFilterInOut, InOutFree> inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) fail(cannotPrepare);
    outputs->name = av_strdup("in");
    outputs->filter_ctx = picture.source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = picture.sink;
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    const int parsed = avfilter_graph_parse_ptr(graph, description.c_str(), &in, &out, nullptr);
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    if (parsed < 0 || avfilter_graph_config(graph, nullptr) < 0) fail(cannotPrepare);
  }

  // The next decoded frame of the clip with its time in units from the picture's first frame,
  // or none at the end.
  Frame nextFrame(ClipPicture& picture, const FilmClip& clip, std::int64_t& at) {
    for (;;) {
      interruption_.check();
      Frame frame(av_frame_alloc());
      if (!frame) fail(cannotPrepare);
      const int received = avcodec_receive_frame(picture.decoder.get(), frame.get());
      if (received == 0) {
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
          pts = picture.lastPts == AV_NOPTS_VALUE
                    ? 0
                    : picture.lastPts + av_rescale_q(picture.frameUnits, AVRational{1, filmUnitsPerSecond},
                                                     picture.stream->time_base);
        }
        if (picture.firstPts == AV_NOPTS_VALUE) picture.firstPts = pts;
        // A frame out of order would run the time line backwards.
        if (picture.lastPts != AV_NOPTS_VALUE && pts <= picture.lastPts) continue;
        picture.lastPts = pts;
        at = av_rescale_q(pts - picture.firstPts, picture.stream->time_base, AVRational{1, filmUnitsPerSecond});
        return frame;
      }
      if (received == AVERROR_EOF) return nullptr;
      if (received == AVERROR_INVALIDDATA) continue;  // one damaged frame is left out, as players do
      if (received != AVERROR(EAGAIN)) fail("Could not decode " + clip.label + ": " + mediaErrorText(received) + ".");
      if (picture.ended) return nullptr;
      AVPacket* packet = packet_.get();
      const int read = av_read_frame(picture.input.get(), packet);
      if (read == AVERROR_EOF) {
        picture.ended = true;
        avcodec_send_packet(picture.decoder.get(), nullptr);
        continue;
      }
      if (read < 0) {
        interruption_.check();
        fail("Could not read " + clip.label + ": " + mediaErrorText(read) + ".");
      }
      if (packet->stream_index != picture.stream->index) {
        av_packet_unref(packet);
        continue;
      }
      const int sent = avcodec_send_packet(picture.decoder.get(), packet);
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
        fail("Could not decode " + clip.label + ": " + mediaErrorText(sent) + ".");
      }
    }
  }

  Frame fit(ClipPicture& picture, AVFrame* decoded) {
    Frame copy(av_frame_clone(decoded));
    if (!copy) fail(cannotPrepare);
    if (av_buffersrc_add_frame_flags(picture.source, copy.get(), 0) < 0) fail(cannotPrepare);
    Frame fitted(av_frame_alloc());
    if (!fitted) fail(cannotPrepare);
    const int got = av_buffersink_get_frame(picture.sink, fitted.get());
    if (got < 0) fail(cannotPrepare);
    return fitted;
  }

  void placeClip(const FilmClip& clip, std::int64_t cursor) {
    ClipPicture picture = openPicture(clip);
    const std::string shorter = clip.label + ": the video is shorter than its edit point.";
    const std::int64_t stated = statedLength(picture);
    if (stated >= 0 && stated <= clip.trimUnits) fail(shorter);
    buildGraph(picture, clip);

    const std::int64_t unitsPerFrame = filmUnitsPerSecond / filmFrameRate;
    const std::int64_t end = cursor + clip.durationUnits;
    std::int64_t k = (cursor + unitsPerFrame - 1) / unitsPerFrame;

    Frame current;       // the decoded frame shown now
    Frame fitted;        // it, turned and fitted
    std::int64_t currentAt = 0;
    std::int64_t nextAt = 0;
    Frame next = nextFrame(picture, clip, nextAt);
    if (!next) fail(shorter);
    bool checked = false;
    for (; k * unitsPerFrame < end; ++k) {
      const std::int64_t sourceTime = clip.trimUnits + (k * unitsPerFrame - cursor);
      while (next && nextAt <= sourceTime) {
        current = std::move(next);
        currentAt = nextAt;
        fitted.reset();
        next = nextFrame(picture, clip, nextAt);
      }
      if (!current) {  // the picture's first frame lies after the trim: show it from the start
        current = std::move(next);
        currentAt = nextAt;
        next = nextFrame(picture, clip, nextAt);
      }
      if (!checked) {
        // Something of the picture must lie after the trim.
        checked = true;
        if (!next && currentAt + picture.frameUnits <= clip.trimUnits) fail(shorter);
      }
      if (!fitted) fitted = fit(picture, current.get());
      Frame shown(av_frame_clone(fitted.get()));
      if (!shown) fail(cannotPrepare);
      encodeVideo(shown.get());
    }
    if (!checked && (!next && currentAt + picture.frameUnits <= clip.trimUnits)) fail(shorter);
  }

  const FilmJoinInputs& inputs_;
  Interruption interruption_;
  std::function<double()> clock_;
  AVFormatContext* muxer_ = nullptr;
  Output video_;
  Output audio_;
  Packet packet_;
  Frame soundFrame_;
  std::optional<AudioReader> sound_;
  std::vector<float> pending_;
  std::int64_t soundFrames_ = 0;
  std::int64_t soundSent_ = 0;
  bool soundEnded_ = false;
  bool soundDone_ = false;
  std::int64_t total_ = 0;
  std::int64_t nextFrame_ = 0;
  double lastReport_ = 0;
};

}  // namespace

void joinFilm(const FilmJoinInputs& inputs, std::stop_token stop) {
  Join join(inputs, std::move(stop));
  join.run();
}

}  // namespace vb::platform

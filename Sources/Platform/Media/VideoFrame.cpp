// One still picture from a video file, for views that need the frame at a time before (or
// without) a player showing it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Media.hpp"
#include "Platform/Media/MediaInput.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vb::platform {
namespace {

struct CodecCloser {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerCloser {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

using Frame = std::unique_ptr<AVFrame, FrameCloser>;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error("Could not read a picture from " + file.filename().string() + ": " + why);
}

Bitmap toBitmap(const std::filesystem::path& file, const AVFrame& frame, int maxSide) {
  if (frame.width <= 0 || frame.height <= 0) fail(file, "the picture has no size.");
  const double scale = std::min(1.0, static_cast<double>(std::max(1, maxSide)) / std::max(frame.width, frame.height));
  const int width = std::max(1, static_cast<int>(std::lround(frame.width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(frame.height * scale)));
  std::unique_ptr<SwsContext, ScalerCloser> scaler(
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width, height,
                     AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) fail(file, "its picture format can't be converted.");
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bands = 4;
  bitmap.pixels.assign(static_cast<std::size_t>(width) * height * 4, '\0');
  std::uint8_t* target[4] = {reinterpret_cast<std::uint8_t*>(bitmap.pixels.data()), nullptr, nullptr, nullptr};
  const int strides[4] = {width * 4, 0, 0, 0};
  sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, target, strides);
  return bitmap;
}

}  // namespace

Bitmap Media::frameAt(const std::filesystem::path& video, double seconds, int maxSide) {
  MediaInput input = openMediaInput(video);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) fail(video, "its streams can't be read.");
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) fail(video, "it has no video track.");
  AVStream* stream = input->streams[index];
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
  }
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) fail(video, "no decoder.");
  decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) fail(video, "its picture can't be decoded.");

  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const std::int64_t origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const std::int64_t target =
      origin + av_rescale_q(std::llround(seconds * AV_TIME_BASE), AVRational{1, AV_TIME_BASE}, stream->time_base);
  // From the key frame before the time; a file that can't seek is read from its start.
  if (av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(decoder.get());

  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  Frame decoded(av_frame_alloc());
  Frame best;
  if (!packet || !decoded) fail(video, "out of memory.");
  bool ended = false;
  while (true) {
    const int received = avcodec_receive_frame(decoder.get(), decoded.get());
    if (received == 0) {
      const std::int64_t pts = decoded->best_effort_timestamp;
      if (best && pts != AV_NOPTS_VALUE && pts > target) break;
      best.reset(av_frame_clone(decoded.get()));
      av_frame_unref(decoded.get());
      if (pts != AV_NOPTS_VALUE && pts == target) break;
      continue;
    }
    if (received == AVERROR_EOF) break;
    if (received != AVERROR(EAGAIN) && received != AVERROR_INVALIDDATA) break;
    if (ended) break;
    const int read = av_read_frame(input.get(), packet.get());
    if (read < 0) {
      ended = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
  }
  if (!best) fail(video, "it holds no picture.");
  return toBitmap(video, *best, maxSide);
}

}  // namespace vb::platform

#include "Platform/Media/MediaInput.hpp"

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace vb::platform {
namespace {

// The demuxers of the formats a library's media names may carry.
constexpr const char* demuxers = "wav,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,ogg,flac,matroska,webm,caf";

[[noreturn]] void cannotOpen(const std::filesystem::path& file, int code) {
  throw std::runtime_error("Could not open \"" + file.filename().string() + "\" as media: " + mediaErrorText(code) + ".");
}

AVDictionary* plainFileOptions() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", demuxers, 0);
  return options;
}

// The demuxer FFmpeg would choose for the file's contents, found the way it finds it itself.
const AVInputFormat* detectedFormat(const std::filesystem::path& file, const std::string& url,
                                    const AVIOInterruptCB* interrupt) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, interrupt, &options);
  av_dict_free(&options);
  if (opened < 0) cannotOpen(file, opened);
  const AVInputFormat* format = nullptr;
  const int probed = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0);
  avio_closep(&io);
  if (probed < 0 || !format) cannotOpen(file, probed < 0 ? probed : AVERROR_INVALIDDATA);
  return format;
}

}  // namespace

void MediaInputCloser::operator()(AVFormatContext* input) const { avformat_close_input(&input); }

namespace {

MediaInput openChecked(const std::filesystem::path& file, const AVIOInterruptCB* interrupt) {
  // "file:" and a protocol list of one keep a name such as "concat:..." or "http:..." a file name.
  const std::string url = "file:" + std::filesystem::absolute(file).string();
  const AVInputFormat* format = detectedFormat(file, url, interrupt);
  if (av_match_list(format->name, demuxers, ',') <= 0) {
    throw MediaFormatRefused("\"" + file.filename().string() + "\" is not an audio or video file Vellumbright reads.");
  }
  AVDictionary* options = plainFileOptions();
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) cannotOpen(file, AVERROR(ENOMEM));
  if (interrupt) raw->interrupt_callback = *interrupt;
  // On failure avformat_open_input frees the context itself.
  const int opened = avformat_open_input(&raw, url.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) cannotOpen(file, opened);
  return MediaInput(raw);
}

}  // namespace

MediaInput openMediaInput(const std::filesystem::path& file) { return openChecked(file, nullptr); }

MediaInput openMediaInput(const std::filesystem::path& file, const AVIOInterruptCB& interrupt) {
  return openChecked(file, &interrupt);
}

MediaInput openMediaInput(const std::filesystem::path& file, const std::string& demuxer) {
  const AVInputFormat* format = av_find_input_format(demuxer.c_str());
  if (demuxer.empty() || !format || av_match_list(demuxer.c_str(), demuxers, ',') <= 0) {
    throw MediaFormatRefused("\"" + file.filename().string() + "\" is not an audio or video file Vellumbright reads.");
  }
  const std::string url = "file:" + std::filesystem::absolute(file).string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", demuxer.c_str(), 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, url.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) cannotOpen(file, opened);
  return MediaInput(raw);
}

std::string mediaErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string channelLayoutText(const AVChannelLayout& layout) {
  char text[256] = {};
  av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

}  // namespace vb::platform

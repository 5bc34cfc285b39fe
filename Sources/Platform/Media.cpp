#include "Platform/Media.hpp"

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace vb::platform {
namespace {

std::string describe(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

}  // namespace

std::optional<double> Media::duration(const std::filesystem::path& file) {
  // "file:" and a protocol list of one keep a name such as "concat:..." or "http:..." a file name.
  const std::string url = "file:" + std::filesystem::absolute(file).string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    throw std::runtime_error("Could not open \"" + file.filename().string() + "\" as media: " + describe(opened) + ".");
  }
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  if (input->duration == AV_NOPTS_VALUE || input->duration < 0) return std::nullopt;
  return static_cast<double>(input->duration) / AV_TIME_BASE;
}

}  // namespace vb::platform

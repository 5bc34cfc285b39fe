#include "Platform/Media.hpp"

#include <stdexcept>

#include "Platform/Clock.hpp"
#include "Platform/Media/MediaInput.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vb::platform {

std::optional<double> Media::duration(const std::filesystem::path& file) {
  const MediaInput input = openMediaInput(file);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  if (input->duration == AV_NOPTS_VALUE || input->duration < 0) return std::nullopt;
  return static_cast<double>(input->duration) / AV_TIME_BASE;
}

namespace {

struct Deadline {
  double end = 0;
  static int due(void* opaque) { return Clock::uptime() >= static_cast<const Deadline*>(opaque)->end ? 1 : 0; }
};

}  // namespace

std::optional<double> Media::duration(const std::filesystem::path& file, double timeLimitSeconds) {
  Deadline deadline{Clock::uptime() + timeLimitSeconds};
  const AVIOInterruptCB interrupt{&Deadline::due, &deadline};
  const auto tooLong = [&] {
    return std::runtime_error("Reading the duration of \"" + file.filename().string() + "\" took too long.");
  };
  MediaInput input;
  try {
    input = openMediaInput(file, interrupt);
  } catch (const MediaFormatRefused&) {
    throw;
  } catch (const std::runtime_error&) {
    if (Deadline::due(&deadline)) throw tooLong();
    throw;
  }
  const int found = avformat_find_stream_info(input.get(), nullptr);
  if (Deadline::due(&deadline)) throw tooLong();
  if (found < 0) return std::nullopt;
  if (input->duration == AV_NOPTS_VALUE || input->duration < 0) return std::nullopt;
  return static_cast<double>(input->duration) / AV_TIME_BASE;
}

}  // namespace vb::platform

#include "Platform/Media/PaddedWav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Media/AudioReader.hpp"
#include "Platform/Media/MediaInput.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vb::platform {
namespace {

constexpr std::uint64_t largestFrameCount = 0xFFFF'FFFFull;
// The RIFF size field counts the data and the 36 header bytes after it.
constexpr std::uint64_t largestDataBytes = 0xFFFF'FFFFull - 36;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw std::runtime_error("Could not write " + file.string() + ": " + what);
}

// The destination's descriptor for FFmpeg's writer: written through, seekable so the muxer can
// fill in the sizes at the end.
struct Descriptor {
  int fd = -1;
  int error = 0;  // the first errno a write or seek met
};

int writeBytes(void* opaque, std::uint8_t* bytes, int size) {
  auto* out = static_cast<Descriptor*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(out->fd, bytes + done, static_cast<size_t>(size - done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (!out->error) out->error = errno;
      return AVERROR(errno);
    }
    done += static_cast<int>(wrote);
  }
  return size;
}

std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
  auto* out = static_cast<Descriptor*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status {};
    if (::fstat(out->fd, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t at = ::lseek(out->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (at < 0) {
    if (!out->error) out->error = errno;
    return AVERROR(errno);
  }
  return at;
}

struct Writer {
  Descriptor descriptor;
  AVIOContext* io = nullptr;
  AVFormatContext* muxer = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t framesWritten = 0;
  int frameBytes = 0;

  ~Writer() {
    av_packet_free(&packet);
    if (muxer) avformat_free_context(muxer);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (descriptor.fd >= 0) ::close(descriptor.fd);
  }
};

void check(int code, const std::filesystem::path& file, const Writer& writer, const char* step) {
  if (code >= 0) return;
  if (writer.descriptor.error) fail(file, std::generic_category().message(writer.descriptor.error));
  fail(file, std::string(step) + " failed: " + mediaErrorText(code));
}

void writeFrames(Writer& writer, const std::filesystem::path& file, const std::uint8_t* bytes, std::size_t size) {
  if (av_new_packet(writer.packet, static_cast<int>(size)) < 0) fail(file, "out of memory");
  if (bytes) std::memcpy(writer.packet->data, bytes, size);
  else std::memset(writer.packet->data, 0, size);
  const std::int64_t frames = static_cast<std::int64_t>(size) / writer.frameBytes;
  writer.packet->stream_index = 0;
  writer.packet->pts = writer.packet->dts = writer.framesWritten;
  writer.packet->duration = frames;
  const int written = av_write_frame(writer.muxer, writer.packet);
  av_packet_unref(writer.packet);
  check(written, file, writer, "writing the audio");
  writer.framesWritten += frames;
}

}  // namespace

void writePaddedWav(const std::filesystem::path& recording, double seconds, const std::filesystem::path& destination,
                    std::stop_token stop) {
  AudioReader reader(recording);
  const int rate = reader.sampleRate();
  const int channels = reader.channels();
  const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels) * 2;
  auto fits = [&](std::uint64_t frames) {
    return frames <= largestFrameCount && frames * frameBytes <= largestDataBytes;
  };

  // The length asked for, cut to whole frames; no length (or a nonsensical one) pads nothing.
  const double wanted = seconds * static_cast<double>(rate);
  std::uint64_t padTo = 0;
  if (wanted >= 1) {
    if (!(wanted < 18446744073709551616.0)) throw WavTooLong();
    padTo = static_cast<std::uint64_t>(std::floor(wanted));
  }
  if (!fits(padTo)) throw WavTooLong();

  Writer writer;
  writer.frameBytes = static_cast<int>(frameBytes);
  writer.descriptor.fd =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (writer.descriptor.fd < 0) fail(destination, std::generic_category().message(errno));
  // From here a failure leaves no half-written file behind.
  struct Discard {
    const std::filesystem::path& file;
    bool keep = false;
    ~Discard() {
      if (!keep) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
      }
    }
  } discard{destination};

  constexpr int bufferSize = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
  if (!buffer) fail(destination, "out of memory");
  writer.io = avio_alloc_context(buffer, bufferSize, 1, &writer.descriptor, nullptr, writeBytes, seekBytes);
  if (!writer.io) {
    av_free(buffer);
    fail(destination, "out of memory");
  }
  writer.io->seekable = AVIO_SEEKABLE_NORMAL;

  check(avformat_alloc_output_context2(&writer.muxer, nullptr, "wav", nullptr), destination, writer,
        "preparing the WAV writer");
  writer.muxer->pb = writer.io;
  // No encoder tag or other metadata: the file is the sound and nothing else.
  writer.muxer->flags |= AVFMT_FLAG_BITEXACT;
  AVStream* stream = avformat_new_stream(writer.muxer, nullptr);
  if (!stream) fail(destination, "out of memory");
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_PCM_S16LE;
  parameters->format = AV_SAMPLE_FMT_S16;
  parameters->sample_rate = rate;
  av_channel_layout_default(&parameters->ch_layout, channels);
  parameters->bits_per_coded_sample = 16;
  parameters->block_align = static_cast<int>(frameBytes);
  parameters->bit_rate = static_cast<std::int64_t>(rate) * channels * 16;
  stream->time_base = AVRational{1, rate};
  check(avformat_write_header(writer.muxer, nullptr), destination, writer, "writing the WAV header");
  writer.packet = av_packet_alloc();
  if (!writer.packet) fail(destination, "out of memory");

  while (auto samples = reader.next(stop)) {
    const std::uint64_t frames = samples->size() / frameBytes;
    if (!fits(static_cast<std::uint64_t>(writer.framesWritten) + frames)) throw WavTooLong();
    writeFrames(writer, destination, reinterpret_cast<const std::uint8_t*>(samples->data()), frames * frameBytes);
  }
  // Silence in blocks of about a second.
  const std::uint64_t block = static_cast<std::uint64_t>(rate > 0 ? rate : 1);
  while (static_cast<std::uint64_t>(writer.framesWritten) < padTo) {
    const std::uint64_t frames = std::min(block, padTo - static_cast<std::uint64_t>(writer.framesWritten));
    writeFrames(writer, destination, nullptr, frames * frameBytes);
  }

  check(av_write_trailer(writer.muxer), destination, writer, "finishing the WAV file");
  avio_flush(writer.io);
  if (writer.io->error < 0) check(writer.io->error, destination, writer, "finishing the WAV file");
  const int fd = writer.descriptor.fd;
  writer.descriptor.fd = -1;
  if (::close(fd) != 0) fail(destination, std::generic_category().message(errno));
  discard.keep = true;
}

}  // namespace vb::platform

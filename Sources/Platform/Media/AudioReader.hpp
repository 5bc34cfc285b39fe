#pragma once
// Reads the sound of a recording as interleaved little-endian PCM (signed 16-bit, or 32-bit
// float when asked), one decoded frame batch at a time. Every audio stream of the file is
// decoded and the streams are summed (not averaged) into one, clipped to 16 bits when the
// samples are integers; or, when asked, only the first audio stream is read. The result is
// resampled and remixed to the rate and channel count asked for, or keeps those of the file's
// first audio stream.
//
// Files are opened by `openMediaInput` (Platform/Media/MediaInput.hpp): only plain files of the
// recording and media formats the library stores, so no playlist or network reference inside a
// file is ever followed.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Media/MediaInput.hpp"

namespace vb::platform {

struct AudioDecodeFailure : std::runtime_error {
  enum class Kind {
    noAudioTrack,  // the file holds no audio stream
    cannotDecode,  // no decoder, or the mix could not be set up
    cannotStart,   // a decoder or the mix refused to start; `description` says why
    readFailed,    // reading or decoding stopped before the end; `description` says why
  };
  Kind kind;
  std::string description;
  AudioDecodeFailure(Kind kind, std::string description);
};

class AudioReader {
 public:
  struct Options {
    std::optional<int> sampleRate;
    std::optional<int> channels;
    // 32-bit float samples instead of signed 16-bit ones.
    bool floatSamples = false;
    // Only the file's first audio stream, instead of the sum of all of them.
    bool firstStreamOnly = false;
  };

  // Throws MediaFormatRefused for a format outside that list, std::runtime_error naming the file
  // when it cannot be opened as media, and AudioDecodeFailure when its audio cannot be decoded. `sampleRate` and `channels`, when
  // given, must be positive (std::invalid_argument otherwise).
  AudioReader(const std::filesystem::path& file, std::optional<int> sampleRate = std::nullopt,
              std::optional<int> channels = std::nullopt);
  AudioReader(const std::filesystem::path& file, const Options& options);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // The rate and channel count of the samples `next` delivers.
  int sampleRate() const;
  int channels() const;
  // Bytes of one sample of one channel: 2, or 4 for float samples.
  int bytesPerSample() const;

  // The next samples (a whole number of frames, never empty), or none at the end of the
  // stream. The view stays valid until the next call. Throws platform::TaskCancelled when
  // `stop` is requested (checked before each packet is read) and AudioDecodeFailure (readFailed)
  // when reading fails.
  std::optional<std::string_view> next(std::stop_token stop = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vb::platform

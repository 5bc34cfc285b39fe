#pragma once
// The audio side of video export that other features share: reading a window of any media
// file's sound as float samples.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vb {

struct NativeVideoExporter {
  // The sound to lay under a take once its voices or music are taken out: a file whose audio
  // track is used, or why there is none, as the rest of a sentence about the take (starting in
  // lower case, ending with a full stop).
  struct VoiceFree {
    std::optional<std::filesystem::path> file;
    std::string failure;

    static VoiceFree success(std::filesystem::path audio) { return VoiceFree{std::move(audio), {}}; }
    static VoiceFree failed(std::string reason) { return VoiceFree{std::nullopt, std::move(reason)}; }
    bool succeeded() const { return file.has_value(); }
  };

  // The sound of the file's first audio stream from `start` seconds on, as interleaved stereo
  // 32-bit floats at `sampleRate`: exactly 2 × `frames` values, zeros where the file ends early,
  // none when `frames` is 0 or less. A file without an audio stream gives an empty list. Only
  // local files of the media formats the library stores are opened.
  //
  // Throws NativeFailure "Could not read audio from <name>." (or with ": <reason>." when reading
  // fails), NativeFailure for a file that cannot be opened as media, and
  // platform::TaskCancelled when `stop` is requested while reading.
  static std::vector<float> decode(const std::filesystem::path& file, double start, std::int64_t frames,
                                   int sampleRate, std::stop_token stop = {});

  // The samples `decode` reads (not the zeros it adds past the file's end), handed to `take` a
  // batch at a time, so a caller that only sums them keeps no copy. False, with nothing handed
  // over, for a file without an audio stream. Fails as `decode` does.
  static bool decodeEach(const std::filesystem::path& file, double start, std::int64_t frames, int sampleRate,
                         const std::function<void(const float* samples, std::size_t count)>& take,
                         std::stop_token stop = {});
};

}  // namespace vb

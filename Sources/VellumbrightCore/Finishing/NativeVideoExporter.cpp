#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Media/AudioReader.hpp"
#include "Platform/Media/MediaInput.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

std::vector<float> NativeVideoExporter::decode(const std::filesystem::path& file, double start, std::int64_t frames,
                                               int sampleRate, std::stop_token stop) {
  std::vector<float> samples;
  const std::size_t wanted = frames > 0 ? static_cast<std::size_t>(frames) * 2 : 0;
  samples.reserve(wanted);
  const bool audible = decodeEach(
      file, start, frames, sampleRate,
      [&](const float* batch, std::size_t count) { samples.insert(samples.end(), batch, batch + count); }, stop);
  if (!audible) return {};
  samples.resize(wanted, 0.0f);
  return samples;
}

bool NativeVideoExporter::decodeEach(const std::filesystem::path& file, double start, std::int64_t frames,
                                     int sampleRate, const std::function<void(const float*, std::size_t)>& take,
                                     std::stop_token stop) {
  const std::string name = file.filename().string();
  if (sampleRate <= 0) throw NativeFailure("Could not read audio from " + name + ".");
  std::optional<platform::AudioReader> reader;
  try {
    reader.emplace(file, platform::AudioReader::Options{sampleRate, 2, true, true});
  } catch (const platform::AudioDecodeFailure& failure) {
    if (failure.kind == platform::AudioDecodeFailure::Kind::noAudioTrack) return false;
    if (failure.kind == platform::AudioDecodeFailure::Kind::cannotDecode || failure.description.empty())
      throw NativeFailure("Could not read audio from " + name + ".");
    throw NativeFailure("Could not read audio from " + name + ": " + failure.description + ".");
  } catch (const platform::MediaFormatRefused& refused) {
    throw NativeFailure(refused.what());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }

  if (frames <= 0) return true;
  const std::size_t wanted = static_cast<std::size_t>(frames) * 2;
  std::size_t handed = 0;
  // The window starts `start` seconds in: the frames before it are read and dropped.
  std::size_t skip = start > 0 ? static_cast<std::size_t>(std::llround(start * sampleRate)) * 2 : 0;
  try {
    while (handed < wanted) {
      std::optional<std::string_view> batch = reader->next(stop);
      if (!batch) break;
      std::size_t count = batch->size() / sizeof(float);
      std::size_t from = std::min(skip, count);
      skip -= from;
      const std::size_t given = std::min(count - from, wanted - handed);
      if (given == 0) continue;
      // The reader's frames are float-aligned buffers of FFmpeg's own.
      take(reinterpret_cast<const float*>(batch->data()) + from, given);
      handed += given;
    }
  } catch (const platform::AudioDecodeFailure& failure) {
    throw NativeFailure("Could not read audio from " + name + ": " +
                        (failure.description.empty() ? std::string("unknown error") : failure.description) + ".");
  }
  return true;
}

}  // namespace vb

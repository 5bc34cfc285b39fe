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
  const std::string name = file.filename().string();
  if (sampleRate <= 0) throw NativeFailure("Could not read audio from " + name + ".");
  std::optional<platform::AudioReader> reader;
  try {
    reader.emplace(file, platform::AudioReader::Options{sampleRate, 2, true, true});
  } catch (const platform::AudioDecodeFailure& failure) {
    if (failure.kind == platform::AudioDecodeFailure::Kind::noAudioTrack) return {};
    if (failure.kind == platform::AudioDecodeFailure::Kind::cannotDecode || failure.description.empty())
      throw NativeFailure("Could not read audio from " + name + ".");
    throw NativeFailure("Could not read audio from " + name + ": " + failure.description + ".");
  } catch (const platform::MediaFormatRefused& refused) {
    throw NativeFailure(refused.what());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }

  std::vector<float> samples;
  if (frames <= 0) return samples;
  const std::size_t wanted = static_cast<std::size_t>(frames) * 2;
  samples.reserve(wanted);
  // The window starts `start` seconds in: the frames before it are read and dropped.
  std::size_t skip = start > 0 ? static_cast<std::size_t>(std::llround(start * sampleRate)) * 2 : 0;
  try {
    while (samples.size() < wanted) {
      std::optional<std::string_view> batch = reader->next(stop);
      if (!batch) break;
      std::size_t count = batch->size() / sizeof(float);
      std::size_t from = std::min(skip, count);
      skip -= from;
      const std::size_t take = std::min(count - from, wanted - samples.size());
      const std::size_t at = samples.size();
      samples.resize(at + take);
      std::memcpy(samples.data() + at, batch->data() + from * sizeof(float), take * sizeof(float));
    }
  } catch (const platform::AudioDecodeFailure& failure) {
    throw NativeFailure("Could not read audio from " + name + ": " +
                        (failure.description.empty() ? std::string("unknown error") : failure.description) + ".");
  }
  samples.resize(wanted, 0.0f);
  return samples;
}

}  // namespace vb

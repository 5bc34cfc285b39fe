#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Media/FilmJoiner.hpp"
#include "Platform/Media/MediaInput.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::TaskCancelled();
}

std::string take(const NativeExportClip& clip) { return clip.chapter + ", take " + std::to_string(clip.number); }

// Seconds to film units, to the nearest unit; what does not fit counts as nothing.
std::int64_t units(double seconds) {
  const double value = std::round(seconds * static_cast<double>(platform::filmUnitsPerSecond));
  if (!std::isfinite(value) || std::abs(value) > 9e15) return 0;
  return static_cast<std::int64_t>(value);
}

}  // namespace

NativeVideoExporter::Result NativeVideoExporter::run(const Progress& progress, std::stop_token stop,
                                                     const ExportAudioTools* tools) const {
  const ExportAudioTools defaults;
  const ExportAudioTools& audioTools = tools ? *tools : defaults;
  const auto n = static_cast<std::int64_t>(clips.size());
  const std::filesystem::path soundtrack = work / "soundtrack.caf";
  Result result;
  result.file = work / "joined.mp4";
  auto report = [&](const std::string& message, std::int64_t finished, std::optional<double> fraction) {
    if (progress) progress(message, finished, fraction);
  };

  try {
    platform::SoundtrackWriter writer(soundtrack);
    for (std::int64_t i = 0; i < n; ++i) {
      const NativeExportClip& clip = clips[static_cast<std::size_t>(i)];
      checkStop(stop);
      const std::string place = " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")\u2026";
      if (clip.movieAudio == "effects") {
        report("Removing the voice from narration take " + std::to_string(clip.number) + place, i, std::nullopt);
      } else {
        report("Preparing " + take(clip) + place, i, std::nullopt);
      }
      // Only this clip's samples are held; they go to disk before the next clip is read.
      NativeClipAudio audio = clipAudio(clip, audioSource, equalize, audioTools, stop);
      if (audio.fallback) result.fallbacks.push_back(clip.chapter + ": take " + std::to_string(clip.number));
      if (audio.note) result.voiceNotes.push_back(*audio.note);
      writer.append(audio.left.data(), audio.right.data(), std::min(audio.left.size(), audio.right.size()));
    }
    writer.close();
  } catch (const platform::FilmFailure& failure) {
    throw NativeFailure(failure.what());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
  checkStop(stop);
  report("Joining video and audio into one MP4\u2026", n, 0.0);

  platform::FilmJoinInputs inputs;
  inputs.width = aspect == "9:16" ? 720 : 1280;
  inputs.height = aspect == "9:16" ? 1280 : 720;
  inputs.soundtrack = soundtrack;
  inputs.title = title;
  inputs.output = result.file;
  inputs.clock = clock;
  for (const NativeExportClip& clip : clips) {
    inputs.clips.push_back(platform::FilmClip{clip.video, units(clip.duration), units(clip.trimStart), take(clip)});
  }
  inputs.progress = [&](double fraction) {
    // The share is kept in single precision, as the encode reports it.
    const double share = static_cast<double>(static_cast<float>(fraction));
    const auto percent = static_cast<std::int64_t>(share * 100.0);
    report("Encoding the joined MP4\u2026 " + std::to_string(percent) + "%", n, share);
  };
  try {
    platform::joinFilm(inputs, stop);
  } catch (const platform::FilmFailure& failure) {
    throw NativeFailure(failure.what());
  } catch (const platform::MediaFormatRefused& refused) {
    throw NativeFailure(refused.what());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
  return result;
}

}  // namespace vb

#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;
using VoiceFree = NativeVideoExporter::VoiceFree;

constexpr float silenceCeiling = 0.0001f;
constexpr std::size_t loudnessWindow = 38'400;  // 0.4 s of interleaved stereo
constexpr float limiterCeiling = 0.95f;
// 1 − e^(−1/2400) in single precision: a 50 ms release at 48,000 Hz.
constexpr float limiterRelease = 0.00041657986f;

bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

float peakOf(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

std::string removalFailed(const std::string& description) {
  return "removing voices from its renderer audio failed (" + description + ").";
}

// Copies `source` over `target` by way of a hidden name beside it, so the target only ever holds
// a whole copy: later calls trust whatever stands there.
void keepCopy(const fs::path& source, const fs::path& target) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw fs::filesystem_error("Could not save the voice-free audio", target, std::error_code(errno, std::generic_category()));
  ::fchmod(descriptor, 0644);
  ::close(descriptor);
  const TemporaryItem staged{fs::path(pattern)};
  fs::copy_file(source, staged.path(), fs::copy_options::overwrite_existing);
  fs::rename(staged.path(), target);
}

ExportAudioTools withDefaults(const ExportAudioTools& given) {
  ExportAudioTools tools = given;
  if (!tools.locate) tools.locate = [] { return NativeVocalSeparation::locate(platform::UserDefaults::standard()); };
  if (!tools.separate) {
    tools.separate = [](const fs::path& input, const fs::path& work, const std::optional<NativeDemucs>& demucs,
                        std::stop_token stop) { return NativeVocalSeparation::separate(input, work, demucs, stop); };
  }
  if (!tools.effectsAudio) {
    tools.effectsAudio = [](const fs::path& raw, double seconds, std::stop_token stop) {
      return NativeMusicRemoval::effectsAudio(raw, seconds, stop);
    };
  }
  if (!tools.uuid) tools.uuid = [] { return platform::Uuid::make(); };
  return tools;
}

// What a clip plays as its main sound, by its mute flags and movie treatment.
std::string planOf(const NativeExportClip& clip) {
  const bool voiceMuted = clip.voiceMuted.value_or(false);
  const bool videoMuted = clip.videoMuted.value_or(false);
  if (voiceMuted && videoMuted) return "fx";
  if (voiceMuted) return "effects";
  if (videoMuted) return clip.movieAudio == "effects" ? "fx" : "voice";
  return clip.movieAudio.value_or("");
}

}  // namespace

std::int64_t clipFrames(double duration, const std::string& label) {
  const double frames = std::round(duration * exportSampleRate);
  if (std::isnan(frames) || frames > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw NativeFailure(label + ": the clip is too long to export.");
  }
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(frames, 0.0)));
}

NativeClipAudio clipAudio(const NativeExportClip& clip, const std::string& audioSource, bool equalize,
                          const ExportAudioTools& given, std::stop_token stop) {
  const std::string label = clip.chapter + ", take " + std::to_string(clip.number);
  const std::int64_t frames = clipFrames(clip.duration, label);
  NativeClipAudio audio;
  audio.left.assign(static_cast<std::size_t>(frames), 0.0f);
  audio.right.assign(static_cast<std::size_t>(frames), 0.0f);
  if (clip.movieAudio == "silence") return audio;

  const ExportAudioTools tools = withDefaults(given);
  const std::string plan = planOf(clip);
  std::vector<float> main;
  double gain = 0;
  if (plan == "effects") {
    if (clip.rawVideo && fileExists(*clip.rawVideo)) {
      const double seconds = clip.duration + clip.trimStart;
      const VoiceFree free = clip.musicRemoved.value_or(false) ? tools.effectsAudio(*clip.rawVideo, seconds, stop)
                                                               : voiceFreeAudio(*clip.rawVideo, seconds, tools, stop);
      if (free.succeeded()) {
        main = NativeVideoExporter::decode(*free.file, clip.trimStart, frames, exportSampleRate, stop);
        gain = 1.0;
      } else {
        audio.note = label + ": " + free.failure + " Its renderer audio was left out, so only its sound effects track plays.";
      }
    }
  } else if (plan != "fx") {
    bool haveMain = false;
    if (audioSource == "video" && plan != "voice") {
      main = NativeVideoExporter::decode(clip.video, clip.trimStart, frames, exportSampleRate, stop);
      if (main.empty() || peakOf(main) <= silenceCeiling) {
        main.clear();
        audio.fallback = true;
      } else {
        haveMain = true;
      }
    }
    if (!haveMain) {
      if (!clip.sourceClip) throw NativeFailure(label + ": original take audio is unavailable.");
      if (!fileExists(*clip.sourceClip)) throw NativeFailure(label + ": original take audio is missing.");
      main = NativeVideoExporter::decode(*clip.sourceClip, clip.trimStart, frames, exportSampleRate, stop);
    }
    gain = clip.dialogueVolume;
  }
  if (equalize) gain *= loudnessGain(main);

  std::vector<float> effects;
  if (clip.effects && fileExists(*clip.effects)) {
    effects = NativeVideoExporter::decode(*clip.effects, clip.trimStart, frames, exportSampleRate, stop);
  }

  const float mainGain = static_cast<float>(gain);
  const float effectsGain = static_cast<float>(clip.effectsVolume);
  const std::size_t count = static_cast<std::size_t>(frames);
  if (main.size() == 2 * count) {
    for (std::size_t i = 0; i < count; ++i) {
      audio.left[i] += mainGain * main[2 * i];
      audio.right[i] += mainGain * main[2 * i + 1];
    }
  }
  if (effects.size() == 2 * count) {
    for (std::size_t i = 0; i < count; ++i) {
      audio.left[i] += effectsGain * effects[2 * i];
      audio.right[i] += effectsGain * effects[2 * i + 1];
    }
  }
  limit(audio.left.data(), audio.right.data(), count);
  return audio;
}

VoiceFree voiceFreeAudio(const fs::path& url, double seconds, const ExportAudioTools& given, std::stop_token stop) {
  fs::path cached = url;
  cached.replace_extension("novocals.wav");
  if (fileExists(cached)) return VoiceFree::success(cached);

  try {
    if (!NativeRenderFinishing::hasAudibleAudio(url, seconds, stop)) return VoiceFree::success(url);
  } catch (const std::exception& failure) {
    return VoiceFree::failed("its renderer audio could not be read (" + std::string(failure.what()) + ").");
  }

  const ExportAudioTools tools = withDefaults(given);
  std::optional<NativeDemucs> demucs;
  try {
    demucs = tools.locate();
  } catch (const std::exception&) {
    // A place that can't be looked at holds no installation.
  }
  if (!demucs) {
    return VoiceFree::failed(
        "Demucs isn't installed, so voices can't be removed from its renderer audio. Install it in Settings → "
        "Vocal Removal.");
  }

  fs::path work;
  try {
    work = separationWorkRoot() / ("vellumbright-export-vocals-" + tools.uuid());
    // Made here and now, never an existing folder someone else could have prepared.
    if (::mkdir(work.c_str(), 0700) != 0) {
      const int error = errno;
      work.clear();
      throw NativeFailure("Could not make the folder for audio separation: " + std::string(std::strerror(error)) + ".");
    }
  } catch (const std::exception& failure) {
    return VoiceFree::failed(removalFailed(failure.what()));
  }
  const TemporaryItem removeWork(work);
  try {
    const fs::path separated = tools.separate(url, work, demucs, stop);
    keepCopy(separated, cached);
    return VoiceFree::success(cached);
  } catch (const std::exception& failure) {
    return VoiceFree::failed(removalFailed(failure.what()));
  }
}

float loudnessGain(const std::vector<float>& samples) {
  double keptPower = 0;
  std::size_t kept = 0;
  for (std::size_t start = 0; start < samples.size(); start += loudnessWindow) {
    const std::size_t end = std::min(samples.size(), start + loudnessWindow);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double meanSquare = sum / static_cast<double>(end - start);
    if (meanSquare > 1e-7) {
      keptPower += meanSquare;
      ++kept;
    }
  }
  if (kept == 0) return 1.0f;
  const double loudness = 10 * std::log10(keptPower / static_cast<double>(kept));
  const double peak = std::max<double>(peakOf(samples), 1e-9);
  const double decibels = std::min(-16 - loudness, 4.5 - 20 * std::log10(peak));
  if (decibels > 20) return 10.0f;
  return static_cast<float>(std::pow(10.0, std::max(decibels, -20.0) / 20));
}

void limit(float* left, float* right, std::size_t frames) {
  float gain = 1.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float peak = std::max(std::fabs(left[i]), std::fabs(right[i]));
    const float ceiling = peak > limiterCeiling ? limiterCeiling / peak : 1.0f;
    if (gain > ceiling) {
      gain = ceiling;
    } else {
      gain = std::min(ceiling, gain + (1.0f - gain) * limiterRelease);
    }
    left[i] *= gain;
    right[i] *= gain;
  }
}

}  // namespace vb

#include "VellumbrightCore/Audio/NativeMusicLevel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Media.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace vb {

namespace fs = std::filesystem;

namespace {

constexpr int mixRate = 44100;
// The longest recording the studio takes; a longer stem would not fit in memory as floats.
constexpr double longestStem = 7200;

// The level in a file name: the level × 100 as an integer, from a level kept within ±1,000 so
// the conversion is always defined.
long levelNumber(double level, bool round) {
  const double hundredths = std::clamp(level, -1000.0, 1000.0) * 100;
  return round ? std::lround(hundredths) : static_cast<long>(hundredths);
}

const Document* findTake(const Document& project, const std::string& takeID) {
  for (const Document& take : fields::listOf(project, "shots"))
    if (fields::textIs(take, "id", takeID)) return &take;
  return nullptr;
}

// Replaces `target` with `source`'s bytes through a temporary name beside it.
void copyInto(const fs::path& source, const fs::path& target) {
  fs::path partial = target;
  partial += ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  fs::copy_file(source, partial);
  fs::rename(partial, target);
}

// A private folder made here and now, never one someone else could have prepared.
fs::path freshWorkFolder(const std::string& name) {
  fs::path work = separationWorkRoot() / name;
  if (::mkdir(work.c_str(), 0700) != 0) {
    throw NativeFailure("Could not make the folder for audio separation: " + std::string(std::strerror(errno)) + ".");
  }
  return work;
}

void saveMusicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::string& clip, const std::string& original, std::optional<double> level) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document& project = loaded.project;
  if (!project.contains("shots") || !project["shots"].is_array()) return;
  Document* take = nullptr;
  for (Document& shot : project["shots"]) {
    if (fields::textIs(shot, "id", takeID)) {
      take = &shot;
      break;
    }
  }
  if (!take) return;
  (*take)["clip"] = clip;
  (*take)["reviewed"] = false;
  if (level) {
    (*take)["musicOriginalClip"] = original;
    (*take)["musicLevel"] = *level;
  } else {
    take->erase("musicOriginalClip");
    take->erase("musicLevel");
  }
  Document jobs = fields::listOf(project, "renderJobs");
  for (Document& job : jobs)
    if (job.is_object() && fields::textIs(job, "shotId", takeID)) job["staleAudio"] = true;
  Document archived = fields::listOf(project, "nativeArchiveFiles");
  if (std::find(archived.begin(), archived.end(), Document(clip)) == archived.end()) archived.push_back(clip);
  Document queue = Document::array();
  for (const Document& entry : fields::listOf(project, "queue"))
    if (!fields::textIs(entry, "shotId", takeID)) queue.push_back(entry);
  project["renderJobs"] = std::move(jobs);
  project["nativeArchiveFiles"] = std::move(archived);
  project["queue"] = std::move(queue);
  save(engine, project, loaded.revision);
}

}  // namespace

std::optional<std::string> musicSource(const Document& take) {
  if (auto original = fields::text(take, "musicOriginalClip")) return original;
  return fields::text(take, "clip");
}

double musicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  const Document project = load(engine, chapterID).project;
  const Document* take = findTake(project, takeID);
  return take ? fields::number(*take, "musicLevel").value_or(1) : 1;
}

RecordingStems recordingStems(NativeEngine& engine, const std::string& chapterID, const std::string& clip,
                              const MusicLevelTools& tools, std::stop_token stop) {
  const fs::path file = mediaURL(engine, chapterID, clip);
  const std::string stem = fs::path(clip).stem().string();
  if (stem.empty() || stem == "." || stem == "..") throw NativeFailure("Unsafe media reference.");
  const fs::path folder = file.parent_path() / "stems" / stem;
  const RecordingStems cached{folder / "vocals.wav", folder / "no_vocals.wav"};
  std::error_code error;
  if (fs::is_regular_file(cached.vocals, error) && fs::is_regular_file(cached.music, error)) return cached;

  const std::optional<NativeDemucs> demucs =
      tools.locate ? tools.locate() : NativeVocalSeparation::locate(platform::UserDefaults::standard());
  if (!demucs) throw NativeFailure("Reducing music needs Demucs. Install it in Settings → Vocal Removal.");

  const fs::path work = freshWorkFolder("vellumbright-music-" + engine.uuid());
  struct RemoveWork {
    fs::path folder;
    ~RemoveWork() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removeWork{work};

  // The slot is taken here once; the run below must not take it again.
  const fs::path musicStem = NativeVocalSeparation::separations().run(
      [&] {
        if (stop.stop_requested()) throw platform::TaskCancelled();
        return tools.separate ? tools.separate(file, work, *demucs, stop)
                              : NativeVocalSeparation::run(file, work, *demucs, stop);
      },
      stop);
  fs::create_directories(folder);
  fs::remove(cached.vocals, error);
  fs::remove(cached.music, error);
  copyInto(musicStem.parent_path() / "vocals.wav", cached.vocals);
  copyInto(musicStem, cached.music);
  return cached;
}

void mixMusic(const fs::path& vocals, const fs::path& music, double level, const fs::path& to, std::stop_token stop) {
  const std::optional<double> seconds = platform::Media::duration(vocals);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > longestStem)
    throw NativeFailure("Could not read audio from " + vocals.filename().string() + ".");
  const auto frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(*seconds * mixRate));
  // Fresh memory is the slow part of a mix this simple: the music is added to the vocals as it
  // is read, and the file is written from the mix a block at a time.
  const std::size_t count = static_cast<std::size_t>(frames) * 2;
  std::vector<float> mix = NativeVideoExporter::decode(vocals, 0, frames, mixRate, stop);
  mix.resize(count, 0.0f);
  const float gain = static_cast<float>(std::clamp(level, 0.0, 1.0));
  std::size_t at = 0;
  NativeVideoExporter::decodeEach(
      music, 0, frames, mixRate,
      [&](const float* samples, std::size_t given) {
        float* into = mix.data() + at;
        for (std::size_t k = 0; k < given; ++k) into[k] += samples[k] * gain;
        at += given;
      },
      stop);
  float peak = 0;
  for (float sample : mix) peak = std::max(peak, std::fabs(sample));
  const float scale = peak > 0.98f ? 0.98f / peak : 1.0f;

  fs::path partial = to;
  partial += ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  {
    std::ofstream out(partial, std::ios::binary);
    const std::string header = NativeChapterAudio::wavHeader(static_cast<std::int64_t>(count * 2), mixRate, 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::array<char, 65536> block;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count && out; ++i) {
      const float value = std::clamp(mix[i] * scale, -1.0f, 1.0f);
      const auto sample = static_cast<std::int16_t>(std::lrint(value * 32767.0f));
      block[filled++] = static_cast<char>(sample & 0xff);
      block[filled++] = static_cast<char>((sample >> 8) & 0xff);
      if (filled == block.size() || i + 1 == count) {
        out.write(block.data(), static_cast<std::streamsize>(filled));
        filled = 0;
      }
    }
    out.close();
    if (!out) {
      fs::remove(partial, ignored);
      throw NativeFailure("Could not write " + to.filename().string() + ".");
    }
  }
  fs::rename(partial, to);
}

MusicPreview previewMusicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                               double level, const MusicLevelTools& tools, std::stop_token stop) {
  if (!std::isfinite(level)) throw NativeFailure("Choose a music level between 0 and 1.");
  const Document project = load(engine, chapterID).project;
  const Document* take = findTake(project, takeID);
  const std::optional<std::string> source = take ? musicSource(*take) : std::nullopt;
  if (!source) throw NativeFailure("This take has no recording.");
  const std::string name = "vellumbright-music-preview-" + takeID + "-" + std::to_string(levelNumber(level, false)) + ".wav";
  // The take id comes from the document; it may not lead the preview out of its folder.
  if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");
  const RecordingStems stems = recordingStems(engine, chapterID, *source, tools, stop);
  const fs::path adjusted = separationWorkRoot() / name;
  mixMusic(stems.vocals, stems.music, level, adjusted, stop);
  return {mediaURL(engine, chapterID, *source), adjusted};
}

NativeBackgroundAudioResult setMusicLevel(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, double level,
                                          const TakeAudioProgress& progress, const MusicLevelTools& tools,
                                          std::stop_token stop) {
  if (!std::isfinite(level)) throw NativeFailure("Choose a music level between 0 and 1.");
  auto report = [&](std::int64_t done, std::int64_t total, const std::string& message) {
    if (progress) progress(done, total, message);
  };
  engine.heartbeat();
  const Document project = load(engine, chapterID).project;
  const std::set<std::string> wanted(takeIDs.begin(), takeIDs.end());
  std::vector<Document> selected;
  std::set<std::string> seen;
  for (const Document& take : fields::listOf(project, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (id && wanted.count(*id) && seen.insert(*id).second) selected.push_back(take);
  }
  const auto total = static_cast<std::int64_t>(selected.size());
  const bool restore = level >= 0.995;
  NativeBackgroundAudioResult result;
  for (std::int64_t index = 0; index < total; ++index) {
    const Document& take = selected[static_cast<std::size_t>(index)];
    if (stop.stop_requested()) {
      result.cancelled = true;
      return result;
    }
    // Separations outlive the lease: it is renewed before each take's clip and records are
    // written, and a library another window took over stops the batch.
    engine.heartbeat();
    const std::string label = "Take " + std::to_string(fields::integer(take, "number").value_or(0));
    report(index, total, label);
    const std::string takeID = fields::text(take, "id").value_or("");
    const std::optional<std::string> source = musicSource(take);
    if (!source) continue;
    if (fields::isTrue(take, "renderLocked")) {
      result.skipped.push_back(label + ": locked");
      continue;
    }
    try {
      std::string clip;
      if (restore) {
        if (!fields::member(take, "musicOriginalClip")) continue;
        clip = *source;
        saveMusicLevel(engine, chapterID, takeID, clip, *source, std::nullopt);
      } else {
        if (auto current = fields::number(take, "musicLevel"); current && std::fabs(*current - level) < 0.005) continue;
        clip = "take-" + std::to_string(fields::integer(take, "number").value_or(0)) + "-" + takeID.substr(0, 8) +
               "-music" + std::to_string(levelNumber(level, true)) + "-" +
               platform::Text::lowercased(engine.uuid()).substr(0, 6) + ".wav";
        if (!isMediaName(clip)) throw NativeFailure("Unsafe media reference.");
        const RecordingStems stems = recordingStems(engine, chapterID, *source, tools, stop);
        // The separation may have outlasted the lease: the new clip is written only while it is held.
        engine.heartbeat();
        mixMusic(stems.vocals, stems.music, level, ChapterMedia(engine, chapterID).folder() / clip, stop);
        saveMusicLevel(engine, chapterID, takeID, clip, *source, level);
      }

      const Document reloaded = load(engine, chapterID).project;
      const Document* shown = shownRender(reloaded, takeID);
      if (shown && fields::textRef(*shown, "rawFile") && fields::textRef(*shown, "id")) {
        const Document* now = findTake(reloaded, takeID);
        const Document none = Document::object();
        const Document& settings = now ? *now : none;
        try {
          const std::optional<Document> changes =
              remix(engine, chapterID, reloaded, *shown, !fields::isTrue(settings, "voiceMuted"),
                    !fields::isTrue(settings, "videoAudioMuted"), !fields::isTrue(settings, "videoMusicRemoved"), clip,
                    tools.remix, stop);
          if (changes) recordRenderFields(engine, chapterID, fields::text(*shown, "id").value_or(""), *changes);
        } catch (const NativeLeaseLost&) {
          throw;
        } catch (const std::exception& failure) {
          result.skipped.push_back(label + ": its video keeps the earlier audio (" + failure.what() + ")");
        }
      }
      ++result.changed;
    } catch (const platform::TaskCancelled&) {
      result.cancelled = true;
      return result;
    } catch (const NativeLeaseLost&) {
      throw;
    } catch (const std::exception& failure) {
      if (stop.stop_requested()) {
        result.cancelled = true;
        return result;
      }
      result.skipped.push_back(label + ": " + failure.what());
    }
  }
  report(total, total, "");
  return result;
}

}  // namespace vb

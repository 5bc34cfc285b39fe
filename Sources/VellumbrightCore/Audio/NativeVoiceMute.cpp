#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace fs = std::filesystem;

namespace {

constexpr const char* settingKeys[] = {"voiceMuted", "videoAudioMuted", "videoMusicRemoved"};

std::string takeLabel(const Document& take) {
  return "Take " + std::to_string(fields::integer(take, "number").value_or(0));
}

// "mixed"/"novoice" (+ "-nomusic") over the video's sound, "voiceonly"/"silent" without it.
std::string mixTag(bool voice, bool video, bool music) {
  if (!video) return voice ? "voiceonly" : "silent";
  std::string tag = voice ? "mixed" : "novoice";
  if (!music) tag += "-nomusic";
  return tag;
}

struct WorkItem {
  std::string id;
  std::string label;
  bool voice = true;
  bool video = true;
  bool music = true;
  bool changed = false;
};

// The stored values of a take's three settings, each possibly missing.
using SavedSettings = std::map<std::string, std::array<std::optional<Document>, 3>>;

void restoreSettings(NativeEngine& engine, const std::string& chapterID, const SavedSettings& saved,
                     const std::set<std::string>& ids) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* shots = loaded.project.contains("shots") ? &loaded.project["shots"] : nullptr;
  if (shots && shots->is_array()) {
    for (Document& take : *shots) {
      const std::string* id = fields::textRef(take, "id");
      if (!take.is_object() || !id || !ids.count(*id)) continue;
      auto previous = saved.find(*id);
      if (previous == saved.end()) continue;
      for (std::size_t k = 0; k < 3; ++k) {
        if (previous->second[k])
          take[settingKeys[k]] = *previous->second[k];
        else
          take.erase(settingKeys[k]);
      }
    }
  }
  save(engine, loaded.project, loaded.revision);
}

}  // namespace

std::string mixKey(bool voice, bool video, bool music) {
  return std::string(voice ? "voice" : "novoice") + "-" + (!video ? "novideo" : music ? "video" : "effects");
}

Document knownMixes(const Document& render) {
  Document mixes = Document::object();
  if (const Document* stored = fields::member(render, "mixes"); stored && stored->is_object()) {
    for (const auto& [key, value] : stored->items())
      if (value.is_string()) mixes[key] = value;
  }
  if (const std::string* file = fields::textRef(render, "file")) {
    const std::string key = mixKey(!fields::isTrue(render, "voiceMuted"), !fields::isTrue(render, "backgroundRemoved"),
                                   !fields::isTrue(render, "musicRemoved"));
    if (!mixes.contains(key)) mixes[key] = *file;
  }
  if (const std::string* withBackground = fields::textRef(render, "fileWithBackground")) {
    if (!mixes.contains("voice-video")) mixes["voice-video"] = *withBackground;
  }
  return mixes;
}

std::optional<Document> remix(NativeEngine& engine, const std::string& chapterID, const Document& project,
                              const Document& render, bool voice, bool video, bool music,
                              const std::optional<std::string>& audio, const TakeAudioTools& tools,
                              std::stop_token stop) {
  const std::string wanted = mixKey(voice, video, music);
  Document mixes = audio ? Document::object() : knownMixes(render);
  Document result = {{"voiceMuted", !voice}, {"backgroundRemoved", !video}, {"musicRemoved", video && !music}};
  if (audio) {
    result["audioClip"] = *audio;
    result["staleAudio"] = false;
  }

  if (!audio) {
    const std::string* entry = fields::textRef(mixes, wanted);
    const std::string* file = fields::textRef(render, "file");
    const bool same = (!entry && !file) || (entry && file && *entry == *file);
    if (same && render.contains("mixes")) return std::nullopt;
    if (entry && mediaURLIfSafe(engine, chapterID, *entry)) {
      result["file"] = *entry;
      result["mixes"] = mixes;
      return result;
    }
  }

  // The render's id comes from the document (an imported archive chooses it), so the name it
  // makes is checked before it touches any path.
  const std::string renderID = fields::text(render, "id").value_or(platform::Text::lowercased(engine.uuid()));
  std::string name = "render-" + renderID + "-" + mixTag(voice, video, music);
  if (audio) name += "-" + platform::Text::lowercased(engine.uuid()).substr(0, 6);
  name += ".mp4";
  if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");

  const std::string* rawName = fields::textRef(render, "rawFile");
  const std::optional<fs::path> raw = rawName ? mediaURLIfSafe(engine, chapterID, *rawName) : std::nullopt;
  if (!raw) throw NativeFailure("its raw render isn't available, so its audio can't be remixed.");

  const Document* storedPlan = fields::member(render, "plan");
  const Document plan = storedPlan && storedPlan->is_object() ? *storedPlan : Document::object();
  const Document* take = nullptr;
  const std::optional<std::string_view> shotID = fields::textView(render, "shotId");
  for (const Document& candidate : fields::listOf(project, "shots")) {
    if (shotID && candidate.is_object() && fields::textView(candidate, "id") == shotID) {
      take = &candidate;
      break;
    }
  }
  double duration = 0;
  if (auto planned = fields::number(plan, "duration"))
    duration = *planned;
  else if (take)
    duration = fields::number(*take, "end").value_or(0) - fields::number(*take, "start").value_or(0);

  std::optional<fs::path> clip;
  for (const std::optional<std::string>& candidate :
       {audio, fields::text(render, "audioClip"), fields::text(plan, "sourceClip"),
        take ? fields::text(*take, "clip") : std::nullopt}) {
    if (!candidate) continue;
    clip = mediaURLIfSafe(engine, chapterID, *candidate);
    if (clip) break;
  }
  if (!clip) throw NativeFailure("its recording is missing.");

  std::optional<fs::path> background;
  if (video && fields::isTrue(plan, "includeSoundEffects")) {
    const NativeVideoExporter::VoiceFree separated =
        music ? voiceFreeAudio(*raw, duration, tools.separation, stop)
              : (tools.separation.effectsAudio ? tools.separation.effectsAudio(*raw, duration, stop)
                                               : NativeMusicRemoval::effectsAudio(*raw, duration, stop));
    if (!separated.succeeded()) {
      if (stop.stop_requested()) throw platform::TaskCancelled();
      throw NativeFailure(separated.failure);
    }
    background = separated.file;
  }

  const fs::path output = ChapterMedia(engine, chapterID).folder() / name;
  std::error_code ignored;
  fs::remove(output, ignored);
  NativeRenderFinishing::finish(*raw, *clip, duration, background, output, voice, stop, tools.encoder);

  mixes[wanted] = name;
  result["file"] = name;
  result["mixes"] = mixes;
  return result;
}

void recordRenderFields(NativeEngine& engine, const std::string& chapterID, const std::string& renderID,
                        const Document& values) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document& project = loaded.project;
  Document jobs = fields::listOf(project, "renderJobs");
  Document* render = nullptr;
  for (Document& job : jobs) {
    if (job.is_object() && fields::textIs(job, "id", renderID)) {
      render = &job;
      break;
    }
  }
  if (!render) return;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null())
      render->erase(key);
    else
      (*render)[key] = value;
  }
  Document archived = fields::listOf(project, "nativeArchiveFiles");
  if (const std::string* file = fields::textRef(values, "file")) {
    if (std::find(archived.begin(), archived.end(), Document(*file)) == archived.end()) archived.push_back(*file);
  }
  project["renderJobs"] = std::move(jobs);
  project["nativeArchiveFiles"] = std::move(archived);
  save(engine, project, loaded.revision);
}

NativeBackgroundAudioResult setTakeAudio(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs, const TakeAudioSettings& settings,
                                         const std::optional<std::string>& renderID,
                                         const TakeAudioProgress& progress, const TakeAudioTools& tools,
                                         std::stop_token stop) {
  auto report = [&](std::int64_t done, std::int64_t total, const std::string& message) {
    if (progress) progress(done, total, message);
  };
  engine.heartbeat();

  if (settings.videoMusicRemoved == true &&
      !(tools.musicModelReady ? tools.musicModelReady() : NativeMusicRemoval::isModelDownloaded())) {
    // Only a take whose shown render was made with sound effects, and can be re-mixed, needs
    // the model.
    bool needed = false;
    const LoadedChapter loaded = load(engine, chapterID);
    for (const std::string& id : takeIDs) {
      const Document* shown = shownRender(loaded.project, id);
      const Document* plan = shown ? fields::member(*shown, "plan") : nullptr;
      if (plan && fields::isTrue(*plan, "includeSoundEffects") && fields::textRef(*shown, "rawFile")) {
        needed = true;
        break;
      }
    }
    if (needed) {
      const auto locate = tools.separation.locate
                              ? tools.separation.locate
                              : [] { return NativeVocalSeparation::locate(platform::UserDefaults::standard()); };
      if (!locate()) throw NativeFailure("Removing music needs Demucs. Install it in Settings → Vocal Removal.");
      const auto total = static_cast<std::int64_t>(takeIDs.size());
      const std::function<void(double)> fraction = [&](double done) {
        report(0, total,
               "Downloading the music-separation model (54 MB, first time only) · " +
                   std::to_string(static_cast<int>(std::clamp(done, 0.0, 1.0) * 100)) + "%");
      };
      if (tools.prepareMusicModel)
        tools.prepareMusicModel(fraction, stop);
      else
        NativeMusicRemoval::prepareModel(fraction, stop);
    }
  }

  const std::set<std::string> wanted(takeIDs.begin(), takeIDs.end());
  NativeBackgroundAudioResult result;
  SavedSettings saved;
  std::vector<WorkItem> items;
  Document project;
  {
    auto lock = engine.serialise();
    LoadedChapter loaded = load(engine, chapterID);
    project = std::move(loaded.project);
    std::set<std::string> seen;
    if (project.contains("shots") && project["shots"].is_array()) {
      for (Document& take : project["shots"]) {
        const std::string* id = fields::textRef(take, "id");
        if (!take.is_object() || !id || !wanted.count(*id) || !seen.insert(*id).second) continue;
        if (fields::isTrue(take, "renderLocked")) {
          result.skipped.push_back(takeLabel(take) + ": locked");
          continue;
        }
        auto& previous = saved[*id];
        for (std::size_t k = 0; k < 3; ++k)
          if (const Document* value = fields::member(take, settingKeys[k])) previous[k] = *value;
        WorkItem item{*id, takeLabel(take)};
        const std::optional<bool> given[] = {settings.voiceMuted, settings.videoAudioMuted, settings.videoMusicRemoved};
        for (std::size_t k = 0; k < 3; ++k) {
          if (!given[k]) continue;
          const std::optional<bool> stored = fields::flag(take, settingKeys[k]);
          if (stored == *given[k]) continue;
          if (*given[k]) {
            take[settingKeys[k]] = true;
            item.changed = true;
          } else if (stored == true) {
            take.erase(settingKeys[k]);
            item.changed = true;
          }
        }
        item.voice = !fields::isTrue(take, "voiceMuted");
        item.video = !fields::isTrue(take, "videoAudioMuted");
        item.music = !fields::isTrue(take, "videoMusicRemoved");
        items.push_back(std::move(item));
      }
    }
    save(engine, project, loaded.revision);
  }

  if (items.empty()) {
    report(0, 0, "");
    return result;
  }

  const auto n = static_cast<std::int64_t>(items.size());
  auto undoFrom = [&](std::size_t from) {
    std::set<std::string> ids;
    for (std::size_t k = from; k < items.size(); ++k) ids.insert(items[k].id);
    restoreSettings(engine, chapterID, saved, ids);
    result.cancelled = true;
    return result;
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorkItem& item = items[i];
    if (stop.stop_requested()) return undoFrom(i);
    // A batch of separations and encodes outlives the lease: it is renewed before each take's
    // files and records are written, and a library another window took over stops the batch.
    engine.heartbeat();
    report(static_cast<std::int64_t>(i), n,
           item.label + (item.video && !item.music ? " · separating its music from its sound effects" : ""));

    const Document* render = nullptr;
    if (renderID) {
      for (const Document& job : fields::listOf(project, "renderJobs")) {
        if (job.is_object() && fields::textIs(job, "id", *renderID) && fields::textIs(job, "shotId", item.id)) {
          render = &job;
          break;
        }
      }
    }
    if (!render) render = shownRender(project, item.id);
    if (!render || !fields::textRef(*render, "id")) {
      if (item.changed) ++result.changed;
      continue;
    }

    // The remix and its record fail alike: a stop undoes the rest, another failure skips the take.
    std::optional<Document> changes;
    try {
      changes = remix(engine, chapterID, project, *render, item.voice, item.video, item.music, std::nullopt, tools, stop);
      if (changes) recordRenderFields(engine, chapterID, fields::text(*render, "id").value_or(""), *changes);
    } catch (const platform::TaskCancelled&) {
      return undoFrom(i);
    } catch (const NativeLeaseLost&) {
      throw;
    } catch (const std::exception& failure) {
      if (stop.stop_requested()) return undoFrom(i);
      result.skipped.push_back(item.label + ": " + failure.what());
      continue;
    }
    if (!changes) {
      if (item.changed) ++result.changed;
      continue;
    }
    if (fields::text(*changes, "file") != fields::text(*render, "file") || item.changed) ++result.changed;
  }
  report(n, n, "");
  return result;
}

NativeBackgroundAudioResult setVoiceMuted(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, bool muted,
                                          const std::optional<std::string>& renderID, const TakeAudioTools& tools,
                                          std::stop_token stop) {
  return setTakeAudio(engine, chapterID, takeIDs, TakeAudioSettings{muted, std::nullopt, std::nullopt}, renderID, {},
                      tools, stop);
}

std::vector<std::string> takeAudioMismatches(NativeEngine& engine, const std::string& chapterID) {
  const Document project = load(engine, chapterID).project;
  std::vector<std::string> mismatched;
  for (const Document& take : fields::listOf(project, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (!id || fields::isTrue(take, "renderLocked")) continue;
    const Document* shown = shownRender(project, *id);
    if (!shown || !fields::textRef(*shown, "rawFile")) continue;
    const bool videoMuted = fields::isTrue(take, "videoAudioMuted");
    if (fields::isTrue(*shown, "voiceMuted") != fields::isTrue(take, "voiceMuted") ||
        fields::isTrue(*shown, "backgroundRemoved") != videoMuted ||
        fields::isTrue(*shown, "musicRemoved") != (!videoMuted && fields::isTrue(take, "videoMusicRemoved")))
      mismatched.push_back(*id);
  }
  return mismatched;
}

NativeBackgroundAudioResult reconcileTakeAudio(NativeEngine& engine, const std::string& chapterID,
                                               const TakeAudioProgress& progress, const TakeAudioTools& tools,
                                               std::stop_token stop) {
  const std::vector<std::string> mismatched = takeAudioMismatches(engine, chapterID);
  if (mismatched.empty()) return {};
  return setTakeAudio(engine, chapterID, mismatched, {}, std::nullopt, progress, tools, stop);
}

std::set<std::string> mutedVoiceTakeIDs(NativeEngine& engine, const std::string& chapterID) {
  const Document project = load(engine, chapterID).project;
  std::set<std::string> muted;
  for (const Document& take : fields::listOf(project, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (id && fields::isTrue(take, "voiceMuted")) muted.insert(*id);
  }
  return muted;
}

std::vector<NativeSpeaker> speakers(NativeEngine& engine, const std::string& chapterID,
                                    const std::vector<std::string>& selection) {
  const Document project = load(engine, chapterID).project;
  const std::set<std::string> selected(selection.begin(), selection.end());
  std::vector<NativeSpeaker> found;
  std::map<std::string, std::size_t> byKey;
  for (const Document& take : fields::listOf(project, "shots")) {
    const std::string* role = fields::textRef(take, "role");
    if (!role) continue;
    const std::string key = NativeKeyframes::name(*role);
    if (key.empty()) continue;
    auto [place, added] = byKey.try_emplace(key, found.size());
    if (added) found.push_back({platform::Text::trimmed(*role)});
    NativeSpeaker& speaker = found[place->second];
    ++speaker.takes;
    if (fields::isTrue(take, "voiceMuted")) ++speaker.muted;
    if (selected.count(fields::text(take, "id").value_or(""))) ++speaker.inSelection;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const NativeSpeaker& a, const NativeSpeaker& b) { return a.takes > b.takes; });
  return found;
}

NativeBackgroundAudioResult setSpeakerMuted(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                                            bool muted, const std::optional<std::vector<std::string>>& takeIDs,
                                            const TakeAudioProgress& progress, const TakeAudioTools& tools,
                                            std::stop_token stop) {
  const std::string key = NativeKeyframes::name(name);
  std::optional<std::set<std::string>> limit;
  if (takeIDs) limit.emplace(takeIDs->begin(), takeIDs->end());
  const Document project = load(engine, chapterID).project;
  std::vector<std::string> ids;
  for (const Document& take : fields::listOf(project, "shots")) {
    if (NativeKeyframes::name(fields::text(take, "role").value_or("")) != key) continue;
    if (limit && !limit->count(fields::text(take, "id").value_or(""))) continue;
    if (const std::string* id = fields::textRef(take, "id")) ids.push_back(*id);
  }
  if (ids.empty()) return {};
  return setTakeAudio(engine, chapterID, ids, TakeAudioSettings{muted, std::nullopt, std::nullopt}, std::nullopt,
                      progress, tools, stop);
}

}  // namespace vb

#include "VellumbrightCore/Voices/NativeVoiceConversion.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

const char* const outOfCreditsLeft = "Not converted: ElevenLabs is out of credits.";

// A stored value as text; absent (or of another type) reads as nothing.
std::optional<std::string> textOf(const Document& object, const char* key) { return fields::text(object, key); }

Document storedOr(const Document& object, const char* key, const Document& fallback) {
  if (object.is_object()) {
    auto found = object.find(key);
    if (found != object.end()) return *found;
  }
  return fallback;
}

std::string roleKey(const Document& take) {
  return NativeKeyframes::name(take.is_object() && take.contains("role") ? take["role"] : Document());
}

void requireStore(NativeEngine& engine) {
  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
}

// Rewrites one stored job; a job that is no longer there is left alone.
void updateVoiceJob(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
                    const std::function<void(Document& job)>& change) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document jobs = fields::listOf(loaded.project, "voiceJobs");
  for (Document& job : jobs) {
    if (textOf(job, "id") != jobID) continue;
    change(job);
    loaded.project["voiceJobs"] = std::move(jobs);
    requireStore(engine);
    save(engine, loaded.project, loaded.revision);
    return;
  }
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw NativeFailure("Could not read the take's audio \"" + file.filename().string() + "\".");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw NativeFailure("Could not read the take's audio \"" + file.filename().string() + "\".");
  return std::move(bytes).str();
}

// A media file name made from an item id, checked like every stored media name before use.
std::filesystem::path mediaFile(const std::filesystem::path& folder, const std::string& name) {
  if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");
  return folder / name;
}

// Converts one item and records its outcome in `item`; true after a credit stop.
bool convertItem(NativeEngine& engine, const std::string& chapterID, const std::filesystem::path& folder,
                 Document& item, const NativeVoiceAPI::Credentials& credentials, const NativeVoiceAPI::Send& send) {
  const std::string id = textOf(item, "id").value_or("");
  std::optional<std::filesystem::path> returned;
  auto removeReturned = [&] {
    if (!returned) return;
    std::error_code ignored;
    std::filesystem::remove(*returned, ignored);
  };
  try {
    const std::filesystem::path clip = mediaURL(engine, chapterID, textOf(item, "sourceClip").value_or(""));
    const std::string audio = readWhole(clip);
    std::string converted;
    {
      NativeMeterContext bound;
      bound.chapterID = chapterID;
      bound.takeID = textOf(item, "shotId");
      bound.step = NativeCostStep::voices;
      TaskContext::Scope scope(bound);
      converted = NativeVoiceAPI::convert(audio, textOf(item, "voiceId").value_or(""), credentials, send,
                                          [&engine] { return engine.uuid(); });
    }
    const std::string extension = converted.compare(0, 4, "RIFF") == 0 ? "wav" : "mp3";
    const std::filesystem::path returnedFile = mediaFile(folder, "voice-" + id + "-returned." + extension);
    const std::filesystem::path preview = mediaFile(folder, "voice-" + id + ".wav");
    returned = returnedFile;
    platform::writeFileAtomically(returnedFile, converted);
    const double seconds = fields::number(item, "end").value_or(0) - fields::number(item, "start").value_or(0);
    const NativeFittedAudio fitted = NativeVoiceAPI::fit(returnedFile, seconds, preview);
    removeReturned();
    item["status"] = "ready";
    item["file"] = preview.filename().string();
    item["returnedDuration"] = fitted.returned;
    item["timingAdjusted"] = fitted.adjusted;
    return false;
  } catch (const NativeVoiceCreditsExhausted& error) {
    removeReturned();
    item["status"] = "failed";
    item["error"] = error.message;
    return true;
  } catch (const std::exception& error) {
    removeReturned();
    item["status"] = "failed";
    item["error"] = error.what();
    return false;
  }
}

// Releases the job id on every way out of the run.
struct ActiveJob {
  ActiveVoiceJobs& active;
  std::string id;
  ActiveJob(ActiveVoiceJobs& jobs, std::string job) : active(jobs), id(std::move(job)) {
    std::lock_guard hold(active.lock);
    active.ids.insert(id);
  }
  ~ActiveJob() {
    std::lock_guard hold(active.lock);
    active.ids.erase(id);
  }
  ActiveJob(const ActiveJob&) = delete;
  ActiveJob& operator=(const ActiveJob&) = delete;
};

}  // namespace

VoiceConversionPlan takesToConvert(const Document& document, const std::vector<std::string>& names,
                                   const std::optional<std::vector<std::string>>& takeIDs) {
  std::map<std::string, std::string> voices;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    std::optional<std::string> voice;
    for (const Document& record : fields::listOf(document, "characters")) {
      if (textOf(record, "name") != name) continue;
      voice = textOf(record, "elevenLabsVoiceId");
      break;
    }
    if (!voice || voice->empty()) throw NativeFailure("Choose a voice for " + name + " first.");
    voices.emplace(NativeKeyframes::name(name), *voice);
  }
  const std::optional<std::string> voiceOver = [&]() -> std::optional<std::string> {
    auto id = textOf(document, "elevenLabsVoiceOverId");
    return id && !id->empty() ? id : std::nullopt;
  }();
  std::vector<const Document*> ready;
  for (const Document& job : fields::listOf(document, "voiceJobs"))
    for (const Document& item : fields::listOf(job, "items"))
      if (textOf(item, "status") == "ready") ready.push_back(&item);

  VoiceConversionPlan plan;
  for (const Document& take : fields::listOf(document, "shots")) {
    auto voice = voices.find(roleKey(take));
    if (voice == voices.end()) continue;
    const std::string takeID = textOf(take, "id").value_or("");
    if (takeIDs && std::find(takeIDs->begin(), takeIDs->end(), takeID) == takeIDs->end()) continue;
    std::string target = voice->second;
    if (voiceOver && textOf(take, "mode") == "VOICE_OVER") target = *voiceOver;

    const std::optional<std::string> id = textOf(take, "id");
    const std::optional<std::string> clip = textOf(take, "clip");
    bool awaiting = false;
    for (const Document* item : ready) {
      if (textOf(*item, "shotId") == id && textOf(*item, "voiceId") == target && textOf(*item, "sourceClip") == clip) {
        awaiting = true;
        break;
      }
    }
    const Document change = storedOr(take, "voiceChange", Document());
    if (awaiting || textOf(change, "voiceId") == target) {
      ++plan.done;
    } else {
      plan.todo.emplace_back(take, target);
    }
  }
  return plan;
}

VoiceConversionCounts voiceConversionCounts(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& names) {
  const VoiceConversionPlan plan = takesToConvert(load(engine, chapterID).project, names, std::nullopt);
  return {static_cast<std::int64_t>(plan.todo.size()), plan.done};
}

std::string convertVoices(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& names,
                          const std::optional<std::vector<std::string>>& takeIDs,
                          const NativeVoiceAPI::Credentials& credentials, const NativeVoiceAPI::Send& send,
                          const ScriptProgress& progress, std::stop_token stop) {
  ActiveVoiceJobs& active = engine.state<ActiveVoiceJobs>();
  std::string jobID;
  Document items;
  std::filesystem::path folder;
  std::optional<ActiveJob> running;
  {
    // From the lease to the saved job nothing waits, so two runs can't both pass the check.
    auto lock = engine.serialise();
    engine.heartbeat();
    LoadedChapter loaded = load(engine, chapterID);
    Document jobs = fields::listOf(loaded.project, "voiceJobs");
    {
      std::lock_guard hold(active.lock);
      for (const Document& job : jobs) {
        if (textOf(job, "status") == "running" && active.ids.count(textOf(job, "id").value_or("")))
          throw NativeFailure("A voice change is already running. Review it before starting another.");
      }
    }
    for (Document& job : jobs) {
      if (textOf(job, "status") != "running") continue;
      Document closed = fields::listOf(job, "items");
      for (Document& item : closed) {
        if (textOf(item, "status") != "queued") continue;
        item["status"] = "failed";
        item["error"] = "Interrupted before this take.";
      }
      job["items"] = std::move(closed);
      job["status"] = "complete";
      job["message"] = "Interrupted. Finished previews are kept for review.";
    }
    loaded.project["voiceJobs"] = jobs;

    const VoiceConversionPlan plan = takesToConvert(loaded.project, names, takeIDs);
    if (plan.todo.empty()) {
      throw NativeFailure(plan.done > 0 ? "Every selected take already has its new voice or a preview waiting for "
                                          "review. Open Review Voice Changes to keep or discard them."
                                        : "No spoken takes match these characters.");
    }
    for (const auto& [take, voice] : plan.todo)
      if (!textOf(take, "clip")) throw NativeFailure("All selected takes need their audio.");

    jobID = platform::Text::lowercased(engine.uuid());
    std::map<std::string, std::string> voiceOfTake;
    for (const auto& [take, voice] : plan.todo) voiceOfTake.emplace(textOf(take, "id").value_or(""), voice);
    items = Document::array();
    for (const auto& [take, voice] : plan.todo) {
      auto mapped = voiceOfTake.find(textOf(take, "id").value_or(""));
      items.push_back({{"id", platform::Text::lowercased(engine.uuid())},
                       {"shotId", storedOr(take, "id", "")},
                       {"number", storedOr(take, "number", 0)},
                       {"role", storedOr(take, "role", "")},
                       {"mode", storedOr(take, "mode", "")},
                       {"text", storedOr(take, "text", "")},
                       {"start", storedOr(take, "start", 0)},
                       {"end", storedOr(take, "end", 0)},
                       {"sourceClip", storedOr(take, "clip", "")},
                       {"voiceId", mapped != voiceOfTake.end() ? mapped->second : ""},
                       {"status", "queued"}});
    }
    Document job = {{"id", jobID},
                    {"status", "running"},
                    {"createdAt", platform::Clock::iso8601(engine.now())},
                    {"message", "Preparing voice changes\u2026"},
                    {"items", items}};
    jobs.insert(jobs.begin(), std::move(job));
    loaded.project["voiceJobs"] = std::move(jobs);
    // Found before the job is saved, so a chapter without a media folder of its own stores nothing.
    folder = ChapterMedia(engine, chapterID).folder();
    requireStore(engine);
    save(engine, loaded.project, loaded.revision);
    running.emplace(active, jobID);
  }

  bool creditStop = false;
  const auto total = static_cast<std::int64_t>(items.size());
  for (std::int64_t index = 0; index < total; ++index) {
    if (stop.stop_requested()) break;
    Document& item = items[static_cast<std::size_t>(index)];
    const auto number = static_cast<long long>(fields::wholeNumber(item, "number").value_or(0));
    if (progress) {
      progress(NativeScriptProgress{"voices", "Changing voices with ElevenLabs\u2026",
                                    "Take " + std::to_string(number) + " \u00b7 " + textOf(item, "role").value_or(""),
                                    index, total});
    }
    creditStop = convertItem(engine, chapterID, folder, item, credentials, send);
    const Document saved = items;
    updateVoiceJob(engine, chapterID, jobID, [&](Document& job) { job["items"] = saved; });
    if (creditStop) break;
  }

  std::int64_t readyCount = 0, failedCount = 0, queuedCount = 0;
  for (Document& item : items) {
    const std::string status = textOf(item, "status").value_or("");
    if (status == "ready") ++readyCount;
    if (status == "failed") ++failedCount;
    if (status != "queued") continue;
    ++queuedCount;
    item["status"] = "failed";
    item["error"] = creditStop ? outOfCreditsLeft : "Stopped before this take.";
  }
  const std::string summary =
      creditStop ? "Voice change stopped: ElevenLabs is out of credits. " + std::to_string(readyCount) +
                       " ready for review; " + std::to_string(failedCount + queuedCount) +
                       " not converted. Add ElevenLabs credits, then choose Change Voices again; takes already "
                       "converted are skipped."
                 : "Voice change finished. " + std::to_string(readyCount) + " ready for review; " +
                       std::to_string(failedCount + queuedCount) + " " +
                       (queuedCount > 0 ? "stopped or failed" : "failed") + ".";
  updateVoiceJob(engine, chapterID, jobID, [&](Document& job) {
    job["items"] = items;
    job["status"] = "complete";
    job["message"] = summary;
  });
  return summary;
}

}  // namespace vb

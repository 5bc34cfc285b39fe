#include "VellumbrightCore/Voices/VoiceChanges.hpp"

#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

std::string takeNumber(const Document& object) {
  return std::to_string(fields::integral(object, "number").value_or(0));
}

using NativeKeyframes::nameKeyOf;

// A list of the chapter document to change in memory: a stored list as it stands, else empty.
// Only a stored list, or one that gained entries, goes back into the document, so a call that
// changes nothing leaves the document as it was.
struct WorkingList {
  Document list = Document::array();
  bool stored = false;

  WorkingList(const Document& document, const char* key) {
    const Document* value = fields::member(document, key);
    if (value && value->is_array()) {
      list = *value;
      stored = true;
    }
  }
  void writeBack(Document& document, const char* key) && {
    if (stored || !list.empty()) document[key] = std::move(list);
  }
};

// Drops the queue entries of `takeIDs`; entries of other takes keep their order.
void dropQueued(Document& document, const std::set<std::string>& takeIDs) {
  Document* queue = document.is_object() && document.contains("queue") ? &document["queue"] : nullptr;
  if (!queue || !queue->is_array()) return;
  Document kept = Document::array();
  for (Document& entry : *queue) {
    if (takeIDs.count(fields::text(entry, "shotId").value_or(""))) continue;
    kept.push_back(std::move(entry));
  }
  *queue = std::move(kept);
}

struct FoundItem {
  Document* job = nullptr;
  Document* item = nullptr;
};

FoundItem findItem(Document& jobs, const std::string& id) {
  for (Document& job : jobs) {
    if (!job.is_object() || !job.contains("items") || !job["items"].is_array()) continue;
    for (Document& item : job["items"]) {
      if (fields::textIs(item, "id", id)) return {&job, &item};
    }
  }
  return {};
}

// Keeps one preview: its take, unchanged since conversion, plays the preview from now on.
void keepPreview(const Document& job, const Document& item, const std::string& itemID, Document& shots,
                 Document& renders, Document& archive, std::set<std::string>& changed) {
  const std::optional<std::string> takeID = fields::text(item, "shotId");
  Document* take = nullptr;
  for (Document& candidate : shots) {
    if (candidate.is_object() && fields::text(candidate, "id") == takeID) {
      take = &candidate;
      break;
    }
  }
  const bool same = take && fields::text(*take, "clip") == fields::text(item, "sourceClip") &&
                    fields::text(*take, "role") == fields::text(item, "role") &&
                    fields::text(*take, "text") == fields::text(item, "text");
  if (!same)
    throw NativeFailure("Take " + takeNumber(item) + " changed after conversion. Generate a new voice preview.");

  const std::string file = fields::text(item, "file").value_or("");
  (*take)["clip"] = file;
  take->erase("musicOriginalClip");
  take->erase("musicLevel");
  const Document* voice = fields::member(item, "voiceId");
  (*take)["voiceChange"] = {{"voiceId", voice ? *voice : Document("")},
                            {"jobId", fields::text(job, "id").value_or("")},
                            {"itemId", itemID}};
  (*take)["reviewed"] = false;

  bool archived = false;
  for (const Document& name : archive) archived = archived || (name.is_string() && name.get_ref<const std::string&>() == file);
  if (!archived) archive.push_back(file);

  const std::string id = fields::text(*take, "id").value_or("");
  changed.insert(id);
  for (Document& render : renders) {
    if (fields::textIs(render, "shotId", id)) render["staleAudio"] = true;
  }
}

}  // namespace

std::vector<NativeVoiceChange> voiceChanges(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const Document document = load(engine, chapterID).project;
  const ChapterMedia media(engine, chapterID);
  auto located = [&](const Document& item, const char* key) -> std::optional<std::filesystem::path> {
    const std::string* name = fields::textRef(item, key);
    return name ? media.urlIfSafe(*name) : std::nullopt;
  };
  std::vector<NativeVoiceChange> listed;
  for (const Document& job : fields::listOf(document, "voiceJobs")) {
    for (const Document& item : fields::listOf(job, "items")) {
      if (!item.is_object()) continue;
      NativeVoiceChange change;
      change.id = fields::text(item, "id").value_or("");
      change.jobID = fields::text(job, "id").value_or("");
      change.shotID = fields::text(item, "shotId").value_or("");
      change.number = fields::integral(item, "number").value_or(0);
      change.role = fields::text(item, "role").value_or("");
      change.status = fields::text(item, "status").value_or("");
      change.error = fields::text(item, "error");
      change.original = located(item, "sourceClip");
      change.converted = located(item, "file");
      change.timingAdjusted = fields::isTrue(item, "timingAdjusted");
      listed.push_back(std::move(change));
    }
  }
  return listed;
}

void decideVoiceChanges(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& itemIDs,
                        bool keep) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  WorkingList jobs(loaded.project, "voiceJobs");
  WorkingList shots(loaded.project, "shots");
  WorkingList renders(loaded.project, "renderJobs");
  WorkingList archive(loaded.project, "nativeArchiveFiles");
  std::set<std::string> changed;
  const std::string decidedAt = platform::Clock::iso8601(engine.now());

  for (const std::string& id : itemIDs) {
    const FoundItem found = findItem(jobs.list, id);
    if (!found.item) throw NativeFailure("Voice change not found.");
    Document& item = *found.item;
    if (!fields::textIs(item, "status", "ready")) throw NativeFailure("Select only audio awaiting review.");
    if (keep) keepPreview(*found.job, item, id, shots.list, renders.list, archive.list, changed);
    // Written at once, so a later id of this call sees the decision.
    item["status"] = keep ? "accepted" : "rejected";
    item["decidedAt"] = decidedAt;
  }

  std::move(jobs).writeBack(loaded.project, "voiceJobs");
  std::move(shots).writeBack(loaded.project, "shots");
  std::move(renders).writeBack(loaded.project, "renderJobs");
  std::move(archive).writeBack(loaded.project, "nativeArchiveFiles");
  dropQueued(loaded.project, changed);
  save(engine, loaded.project, loaded.revision);
}

std::optional<NativeOriginalAudio> originalAudio(const Document& chapter, const Document& take) {
  const Document* change = fields::member(take, "voiceChange");
  const std::string* clip = fields::textRef(take, "clip");
  if (!change || !change->is_object() || !clip) return std::nullopt;

  std::vector<const Document*> items;
  for (const Document& job : fields::listOf(chapter, "voiceJobs")) {
    for (const Document& item : fields::listOf(job, "items")) {
      if (item.is_object()) items.push_back(&item);
    }
  }
  const std::optional<std::string_view> itemID = fields::textView(*change, "itemId");
  const Document* kept = nullptr;
  for (const Document* item : items) {
    if (fields::textView(*item, "id") == itemID) {
      kept = item;
      break;
    }
  }
  if (!kept || !fields::textIs(*kept, "file", *clip)) return std::nullopt;

  std::optional<std::string> source = fields::text(*kept, "sourceClip");
  std::optional<std::string> replaced = fields::text(*kept, "decidedAt");
  // Each earlier kept conversion made the recording this one started from; a loop stops at
  // the first name seen twice.
  std::set<std::string> visited;
  while (source && visited.insert(*source).second) {
    const Document* earlier = nullptr;
    for (const Document* item : items) {
      if (fields::textIs(*item, "file", *source) && fields::textIs(*item, "status", "accepted")) {
        earlier = item;
        break;
      }
    }
    if (!earlier) break;
    source = fields::text(*earlier, "sourceClip");
    if (auto at = fields::text(*earlier, "decidedAt")) replaced = std::move(at);
  }
  if (!source) return std::nullopt;
  return NativeOriginalAudio{*source, replaced};
}

std::optional<NativeOriginalAudio> originalRecording(NativeEngine& engine, const std::string& chapterID,
                                                     const Document& chapter, const Document& take) noexcept {
  try {
    std::optional<NativeOriginalAudio> original = originalAudio(chapter, take);
    if (!original || !mediaURLIfSafe(engine, chapterID, original->clip)) return std::nullopt;
    return original;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void restoreOriginal(Document& take, const NativeOriginalAudio& original, Document& renders) {
  const std::string id = fields::text(take, "id").value_or("");
  take["clip"] = original.clip;
  take.erase("voiceChange");
  take.erase("musicOriginalClip");
  take.erase("musicLevel");
  take["reviewed"] = false;
  if (!renders.is_array()) return;
  for (Document& render : renders) {
    if (!fields::textIs(render, "shotId", id)) continue;
    const std::string* created = fields::textRef(render, "createdAt");
    // Both are ISO 8601 texts of one form, so text order is time order.
    const bool stale = !original.replacedAt || !created || created->empty() || *created >= *original.replacedAt;
    render["staleAudio"] = stale;
  }
}

std::int64_t revertibleVoiceTakes(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  const Document document = load(engine, chapterID).project;
  const std::string key = NativeKeyframes::name(name);
  std::int64_t count = 0;
  for (const Document& take : fields::listOf(document, "shots")) {
    if (take.is_object() && nameKeyOf(take, "role") == key && originalAudio(document, take)) ++count;
  }
  return count;
}

std::int64_t revertVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  WorkingList shots(loaded.project, "shots");
  WorkingList renders(loaded.project, "renderJobs");
  const std::string key = NativeKeyframes::name(name);
  const ChapterMedia media(engine, chapterID);
  std::set<std::string> reverted;
  std::int64_t count = 0;
  for (Document& take : shots.list) {
    if (!take.is_object() || nameKeyOf(take, "role") != key) continue;
    const std::optional<NativeOriginalAudio> original = originalAudio(loaded.project, take);
    if (!original) continue;
    if (fields::isTrue(take, "renderLocked"))
      throw NativeFailure("Take " + takeNumber(take) + " is locked. Unlock it before reverting its voice.");
    media.url(original->clip);
    restoreOriginal(take, *original, renders.list);
    reverted.insert(fields::text(take, "id").value_or(""));
    ++count;
  }
  if (count == 0) return 0;

  std::move(shots).writeBack(loaded.project, "shots");
  std::move(renders).writeBack(loaded.project, "renderJobs");
  dropQueued(loaded.project, reverted);
  save(engine, loaded.project, loaded.revision);
  return count;
}

bool newVoiceNeedsRender(const Document& chapter, const Document& take) {
  const Document* change = fields::member(take, "voiceChange");
  if (!change || !change->is_object()) return false;
  const Document* renders = fields::member(chapter, "renderJobs");
  if (!renders || !renders->is_array()) return true;
  const auto takeID = fields::textView(take, "id");
  for (const Document& render : *renders) {
    if (!render.is_object()) continue;
    const Document* stale = fields::member(render, "staleAudio");
    const bool staleAudio = stale && stale->is_boolean() && stale->get<bool>();
    if (fields::textView(render, "shotId") == takeID && fields::textView(render, "status") == "completed" && fields::textView(render, "file") &&
        !staleAudio) {
      return false;
    }
  }
  return true;
}

}  // namespace vb

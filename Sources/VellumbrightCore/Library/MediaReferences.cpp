#include "VellumbrightCore/Library/MediaReferences.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeFramingRules.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

const char* const pinRefused = "Choose a completed rendition on an unlocked take.";

Document objectsOf(const Document& document, const char* key) {
  Document list = Document::array();
  for (const Document& entry : fields::listOf(document, key)) {
    if (entry.is_object()) list.push_back(entry);
  }
  return list;
}

bool isCompletedRendition(const Document& entry, const std::optional<std::string>& takeID) {
  return entry.is_object() && fields::text(entry, "shotId") == takeID &&
         fields::text(entry, "status") == std::optional<std::string>("completed") && fields::text(entry, "file").has_value();
}

// One version of the timeline or the take editor; nothing when the entry has no id or its
// file is not a safe, present file.
std::optional<NativeTimelineVersion> version(const ChapterMedia& media, const Document& entry, bool staleAudio) {
  auto id = fields::text(entry, "id");
  auto name = fields::text(entry, "file");
  if (!id || !name) return std::nullopt;
  auto file = media.urlIfSafe(*name);
  if (!file) return std::nullopt;
  std::string date = fields::text(entry, "completedAt").value_or(fields::text(entry, "createdAt").value_or(""));
  return NativeTimelineVersion{*id, *file, entry.contains("reviewedAt"), date, staleAudio};
}

std::vector<NativeTimelineVersion> versionsOf(const ChapterMedia& media, const Document& renderJobs, const std::string& takeID,
                                              bool withStaleAudio) {
  std::vector<NativeTimelineVersion> versions;
  for (const Document& entry : renderJobs) {
    if (!entry.is_object() || fields::text(entry, "shotId") != takeID ||
        fields::text(entry, "status") != std::optional<std::string>("completed")) {
      continue;
    }
    if (auto made = version(media, entry, withStaleAudio && fields::isTrue(entry, "staleAudio"))) versions.push_back(*made);
  }
  return versions;
}

Document* takeEntry(Document& project, const std::string& takeID) {
  auto shots = project.find("shots");
  if (shots == project.end() || !shots->is_array()) return nullptr;
  for (Document& shot : *shots) {
    if (fields::text(shot, "id") == takeID) return &shot;
  }
  return nullptr;
}

}  // namespace

bool isMediaName(const std::string& name) {
  static const std::array<const char*, 11> extensions = {"png", "jpg", "jpeg", "webp", "wav", "mp3",
                                                          "m4a", "mp4", "ogg",  "flac", "webm"};
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 0x80) && c != '.' && c != '-') return false;
  }
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

ChapterMedia::ChapterMedia(NativeEngine& engine, const std::string& chapterID) : validChapter_(platform::Uuid::isValid(chapterID)) {
  if (!validChapter_) return;
  auto lock = engine.serialise();
  const auto& locations = engine.state<WorkingFolders>().chapterLocations;
  auto found = locations.find(chapterID);
  folder_ = (found != locations.end() ? found->second : engine.root() / chapterID) / "media";
}

std::filesystem::path ChapterMedia::url(const std::string& name) const {
  if (!validChapter_ || !isMediaName(name)) throw NativeFailure("Unsafe media reference.");
  std::filesystem::path file = folder_ / name;
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    throw std::filesystem::filesystem_error("Media file not found", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (error) throw std::filesystem::filesystem_error("Cannot read media file", file, error);
  if (status.type() != std::filesystem::file_type::regular) throw NativeFailure("Media is missing or unsafe.");
  return file;
}

const std::filesystem::path& ChapterMedia::folder() const {
  if (!validChapter_) throw NativeFailure("Unsafe media reference.");
  return folder_;
}

std::optional<std::filesystem::path> ChapterMedia::urlIfSafe(const std::string& name) const {
  try {
    return url(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::filesystem::path mediaURL(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  return ChapterMedia(engine, chapterID).url(name);
}

std::optional<std::filesystem::path> mediaURLIfSafe(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  return ChapterMedia(engine, chapterID).urlIfSafe(name);
}

std::optional<std::filesystem::path> audio(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* take = takeEntry(loaded.project, takeID);
  if (!take) return std::nullopt;
  auto clip = fields::text(*take, "clip");
  if (!clip || clip->empty()) return std::nullopt;
  return mediaURL(engine, chapterID, *clip);
}

std::optional<std::filesystem::path> video(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* take = takeEntry(loaded.project, takeID);
  std::vector<const Document*> renditions;
  for (const Document& entry : fields::listOf(loaded.project, "renderJobs")) {
    if (isCompletedRendition(entry, takeID)) renditions.push_back(&entry);
  }
  if (renditions.empty()) return std::nullopt;
  std::optional<std::string> pin = take ? fields::text(*take, "primaryRenderId") : std::nullopt;
  const Document* shown = renditions.back();
  for (const Document* entry : renditions) {
    if (fields::text(*entry, "id") == pin) {
      shown = entry;
      break;
    }
  }
  return mediaURL(engine, chapterID, *fields::text(*shown, "file"));
}

std::optional<std::string> chosenRender(const Document& take, const Document& renditions) {
  auto pin = fields::text(take, "primaryRenderId");
  if (!pin) return std::nullopt;
  auto takeID = fields::text(take, "id");
  std::vector<const Document*> kept;
  if (renditions.is_array()) {
    for (const Document& entry : renditions) {
      if (isCompletedRendition(entry, takeID)) kept.push_back(&entry);
    }
  }
  bool present = std::any_of(kept.begin(), kept.end(), [&](const Document* entry) { return fields::text(*entry, "id") == pin; });
  if (!present) return std::nullopt;
  if (fields::isTrue(take, "primaryRenderChosen")) return pin;
  if (fields::text(*kept.back(), "id") == pin) return std::nullopt;
  return pin;
}

bool holdsVastIdle(const Document& job) {
  std::string status = fields::text(job, "status").value_or("");
  if (status == "submission_unknown" || status == "terminal_unknown") return true;
  for (const char* key : {"haltCancellation", "failoverCancellation"}) {
    if (fields::text(job, key).value_or("").rfind("unconfirmed", 0) == 0) return true;
  }
  static const std::array<const char*, 6> finished = {"completed", "failed", "error", "cancelled", "halted", "result-saved"};
  return std::find(finished.begin(), finished.end(), status) == finished.end();
}

NativeTimelinePage timelinePage(NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                std::optional<std::int64_t> number) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  const Document& project = loaded.project;
  const Document& takes = fields::listOf(project, "shots");
  const auto count = static_cast<std::int64_t>(takes.size());

  std::int64_t index = std::max<std::int64_t>(offset, 0);
  if (number) {
    auto found = std::find_if(takes.begin(), takes.end(), [&](const Document& take) {
      if (!take.is_object()) return false;
      auto value = take.find("number");
      return value != take.end() && value->is_number_integer() && value->get<std::int64_t>() == *number;
    });
    if (found == takes.end()) throw NativeFailure("Take number not found in this chapter.");
    index = static_cast<std::int64_t>(found - takes.begin());
  }
  const std::int64_t start = std::min(((count - 1) / timelinePageSize) * timelinePageSize, (index / timelinePageSize) * timelinePageSize);
  const std::int64_t end = std::min(start + timelinePageSize, count);

  // Every take of the page decodes before any file is looked at, so a bad take fails the page.
  std::vector<Take> decoded;
  for (std::int64_t i = start; i < end; ++i) decoded.push_back(takes[static_cast<std::size_t>(i)].get<Take>());

  const Document frames = objectsOf(project, "keyframes");
  const Document& renderJobs = fields::listOf(project, "renderJobs");
  const std::vector<Document> videoJobs = engine.find("native_render_jobs", {{"chapter", chapterID}, {"kind", "video"}});
  const TakeFramingRules& rules = takeFramingRules();
  NativeSceneMap scenes = rules.sceneMap(project);
  const TakeFramingRules::SceneIDs sceneIDs = rules.sceneIDs(project);
  const NativeKeyframes::VersionsByTake versions(frames);

  const ChapterMedia media(engine, chapterID);
  NativeTimelinePage page;
  page.offset = start;
  page.total = count;
  for (std::int64_t i = start; i < end; ++i) {
    const Document& entry = takes[static_cast<std::size_t>(i)];
    NativeTimelineTake item;
    item.take = decoded[static_cast<std::size_t>(i - start)];
    const std::string& takeID = item.take.id;
    if (const Document* opening = rules.openingFrame(project, i, versions, &sceneIDs)) {
      if (auto name = fields::text(*opening, "file")) item.keyframe = media.urlIfSafe(*name);
    }
    if (auto clip = fields::text(entry, "clip")) item.audio = media.urlIfSafe(*clip);
    item.versions = versionsOf(media, renderJobs, takeID, false);
    item.primaryID = chosenRender(entry, renderJobs);
    std::optional<std::string> jobStatus;
    for (auto job = videoJobs.rbegin(); job != videoJobs.rend(); ++job) {
      if (fields::text(*job, "take") == takeID) {
        jobStatus = fields::text(*job, "status");
        break;
      }
    }
    item.status = jobStatus ? *jobStatus : (item.versions.empty() ? "Not rendered" : "Completed");
    auto frame = scenes.takes.find(takeID);
    if (frame != scenes.takes.end()) {
      NativeTakeFraming framing;
      if (const NativeScene* scene = scenes.scene(takeID)) {
        framing.sceneID = scene->id;
        framing.sceneNumber = scene->number;
        framing.sceneLabel = scene->label();
      }
      framing.mode = frame->second.mode;
      framing.chained = frame->second.chained;
      framing.override = frame->second.override;
      item.framing = framing;
    }
    if (rules.mode(project, i, &sceneIDs) == NativeFrameMode::firstLast) {
      if (const Document* closing = rules.endFrame(entry, versions)) {
        if (auto name = fields::text(*closing, "file")) item.endKeyframe = media.urlIfSafe(*name);
      }
    }
    page.items.push_back(std::move(item));
  }
  page.scenes = std::move(scenes);
  return page;
}

void reviewTimelineRenders(NativeEngine& engine, const std::string& chapterID, const std::set<std::string>& takeIDs) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  const std::string now = platform::Clock::iso8601(engine.now());
  auto found = loaded.project.find("renderJobs");
  if (found == loaded.project.end()) {
    loaded.project["renderJobs"] = Document::array();
  } else if (found->is_array()) {
    for (Document& entry : *found) {
      if (!entry.is_object()) continue;
      if (takeIDs.count(fields::text(entry, "shotId").value_or("")) == 0) continue;
      if (fields::text(entry, "status") != std::optional<std::string>("completed")) continue;
      entry["reviewedAt"] = now;
    }
  }
  save(engine, loaded.project, loaded.revision);
}

NativeTakeRenders takeRenders(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* take = takeEntry(loaded.project, takeID);
  if (!take) throw NativeFailure("Take not found.");
  const Document& renderJobs = fields::listOf(loaded.project, "renderJobs");
  NativeTakeRenders renders;
  renders.versions = versionsOf(ChapterMedia(engine, chapterID), renderJobs, takeID, true);
  renders.primaryID = chosenRender(*take, renderJobs);
  renders.locked = fields::isTrue(*take, "renderLocked");
  return renders;
}

void setPrimaryTimelineRender(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                              const std::optional<std::string>& renderID) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* take = takeEntry(loaded.project, takeID);
  if (!take || fields::isTrue(*take, "renderLocked")) throw NativeFailure(pinRefused);
  if (!renderID) {
    take->erase("primaryRenderId");
    take->erase("primaryRenderChosen");
  } else {
    const Document& renderJobs = fields::listOf(loaded.project, "renderJobs");
    bool completed = std::any_of(renderJobs.begin(), renderJobs.end(), [&](const Document& entry) {
      return entry.is_object() && fields::text(entry, "id") == renderID && fields::text(entry, "shotId") == takeID &&
             fields::text(entry, "status") == std::optional<std::string>("completed");
    });
    if (!completed) throw NativeFailure(pinRefused);
    (*take)["primaryRenderId"] = *renderID;
    (*take)["primaryRenderChosen"] = true;
  }
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

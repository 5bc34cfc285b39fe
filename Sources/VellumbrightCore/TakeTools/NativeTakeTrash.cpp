#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"

namespace vb {

namespace {

using IDs = std::set<std::string, std::less<>>;

IDs idSet(const std::vector<std::string>& ids) { return IDs(ids.begin(), ids.end()); }

// Only dictionaries count as entries of the chapter's lists.
Document objectsOf(const Document& chapter, const char* key) {
  Document list = Document::array();
  for (const auto& entry : fields::listOf(chapter, key))
    if (entry.is_object()) list.push_back(entry);
  return list;
}

std::string takeID(const Document& entry) { return fields::text(entry, "id").value_or(""); }

// The id of a trash entry's take, when its `shot` is a dictionary with a text id.
std::optional<std::string> trashedID(const Document& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto shot = entry.find("shot");
  if (shot == entry.end() || !shot->is_object()) return std::nullopt;
  return fields::text(*shot, "id");
}

std::string numberText(const std::vector<std::int64_t>& numbers) {
  return fmt::format("{}", fmt::join(numbers, ", "));
}

std::int64_t numberOf(const Document& take) {
  return static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
}

// Every text value inside `value`, at any depth: list elements and object values, not keys.
void strings(const Document& value, std::unordered_set<std::string_view>& into) {
  if (value.is_string()) {
    into.insert(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) strings(element, into);
  }
}

// File-name candidates: texts with a "." and no "/".
void collect(const Document& value, std::vector<std::string>& into) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('.') != std::string::npos && text.find('/') == std::string::npos) into.push_back(text);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) collect(element, into);
  }
}

void requireStore(NativeEngine& engine) {
  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
}

}  // namespace

std::int64_t deleteTakes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs) {
  auto guard = engine.serialise();
  engine.heartbeat();
  const IDs chosenIDs = idSet(takeIDs);
  if (chosenIDs.empty()) throw NativeFailure("Select takes to delete.");
  LoadedChapter chapter = load(engine, chapterID);
  const Document shots = objectsOf(chapter.project, "shots");

  std::vector<const Document*> chosen;
  for (const auto& take : shots)
    if (chosenIDs.contains(takeID(take))) chosen.push_back(&take);
  if (chosen.size() != chosenIDs.size())
    throw NativeFailure("Some selected takes are no longer in this chapter. Refresh and try again.");

  std::vector<std::int64_t> locked;
  for (const Document* take : chosen)
    if (fields::isTrue(*take, "renderLocked"))
      if (auto number = fields::wholeNumber(*take, "number")) locked.push_back(static_cast<std::int64_t>(*number));
  if (!locked.empty())
    throw NativeFailure(fmt::format("Unlock take{} {} before deleting.", locked.size() > 1 ? "s" : "", numberText(locked)));

  std::set<std::int64_t> rendering;
  for (const auto& job : engine.find("native_render_jobs", {{"chapter", chapterID}})) {
    const std::string take = fields::text(job, "take").value_or("");
    if (!chosenIDs.contains(take) || !isActive(job)) continue;
    for (const Document* chosenTake : chosen)
      if (takeID(*chosenTake) == take) {
        if (auto number = fields::wholeNumber(*chosenTake, "number")) rendering.insert(static_cast<std::int64_t>(*number));
        break;
      }
  }
  if (!rendering.empty()) {
    const std::vector<std::int64_t> numbers(rendering.begin(), rendering.end());
    const bool many = numbers.size() > 1;
    throw NativeFailure(fmt::format("Take{} {} {} queued or rendering. Cancel those renders first.", many ? "s" : "",
                                    numberText(numbers), many ? "are" : "is"));
  }

  const double now = engine.now();
  Document trash = objectsOf(chapter.project, "deletedTakes");
  Document kept = Document::array();
  for (const auto& take : shots) {
    if (chosenIDs.contains(takeID(take)))
      trash.push_back({{"shot", take}, {"deletedAt", now}});
    else
      kept.push_back(take);
  }
  chapter.project["deletedTakes"] = std::move(trash);
  chapter.project["shots"] = std::move(kept);
  requireStore(engine);
  save(engine, chapter.project, chapter.revision);
  return static_cast<std::int64_t>(chosen.size());
}

std::vector<NativeTrashedTake> trashedTakes(NativeEngine& engine, const std::string& chapterID) {
  auto guard = engine.serialise();
  const LoadedChapter chapter = load(engine, chapterID);
  const Document& renders = fields::listOf(chapter.project, "renderJobs");
  const Document& keyframes = fields::listOf(chapter.project, "keyframes");
  std::vector<NativeTrashedTake> listed;
  for (const auto& entry : fields::listOf(chapter.project, "deletedTakes")) {
    const auto id = trashedID(entry);
    if (!id) continue;
    const Document& shot = entry["shot"];
    NativeTrashedTake take;
    take.id = *id;
    take.number = numberOf(shot);
    take.title = fields::text(shot, "title").value_or("");
    take.text = fields::text(shot, "text").value_or("");
    take.mode = fields::text(shot, "mode").value_or("");
    take.duration = fields::number(shot, "end").value_or(0) - fields::number(shot, "start").value_or(0);
    take.deletedAt = fields::number(entry, "deletedAt").value_or(0);
    for (const auto& render : renders)
      if (render.is_object() && fields::text(render, "shotId") == take.id &&
          fields::text(render, "status") == std::optional<std::string>("completed"))
        ++take.renders;
    for (const auto& keyframe : keyframes)
      if (keyframe.is_object() && fields::text(keyframe, "shotId") == take.id) ++take.keyframes;
    listed.push_back(std::move(take));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const NativeTrashedTake& a, const NativeTrashedTake& b) {
    if (a.deletedAt != b.deletedAt) return a.deletedAt > b.deletedAt;
    return a.number < b.number;
  });
  return listed;
}

std::int64_t restoreTakes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs) {
  auto guard = engine.serialise();
  engine.heartbeat();
  const IDs chosenIDs = idSet(takeIDs);
  LoadedChapter chapter = load(engine, chapterID);
  Document shots = objectsOf(chapter.project, "shots");
  const Document& trash = fields::listOf(chapter.project, "deletedTakes");

  std::vector<const Document*> chosen;
  for (const auto& entry : trash) {
    if (!entry.is_object()) continue;
    auto shot = entry.find("shot");
    if (shot == entry.end() || !shot->is_object()) continue;
    if (chosenIDs.contains(takeID(*shot))) chosen.push_back(&*shot);
  }
  if (chosen.empty()) throw NativeFailure("Those takes are no longer in the trash.");

  for (const Document* take : chosen) {
    const std::string id = takeID(*take);
    if (std::any_of(shots.begin(), shots.end(), [&](const Document& other) { return takeID(other) == id; })) continue;
    const std::int64_t number = numberOf(*take);
    const double start = fields::number(*take, "start").value_or(0);
    auto place = std::find_if(shots.begin(), shots.end(), [&](const Document& other) {
      const std::int64_t otherNumber = numberOf(other);
      return otherNumber > number || (otherNumber == number && fields::number(other, "start").value_or(0) > start);
    });
    shots.insert(place, *take);
  }

  Document remaining = Document::array();
  for (const auto& entry : trash) {
    const Document* shot = entry.is_object() && entry.contains("shot") ? &entry["shot"] : nullptr;
    const std::string id = shot ? takeID(*shot) : std::string();
    if (!chosenIDs.contains(id)) remaining.push_back(entry);
  }
  const auto count = static_cast<std::int64_t>(chosen.size());
  chapter.project["shots"] = std::move(shots);
  chapter.project["deletedTakes"] = std::move(remaining);
  requireStore(engine);
  save(engine, chapter.project, chapter.revision);
  return count;
}

NativeTakeFlush flushTakes(NativeEngine& engine, const std::string& chapterID,
                           const std::optional<std::vector<std::string>>& takeIDs) {
  auto guard = engine.serialise();
  engine.heartbeat();
  LoadedChapter chapter = load(engine, chapterID);
  Document& project = chapter.project;
  const Document trash = fields::listOf(project, "deletedTakes");

  IDs flushed;
  const IDs wanted = takeIDs ? idSet(*takeIDs) : IDs();
  for (const auto& entry : trash)
    if (auto id = trashedID(entry); id && (!takeIDs || wanted.contains(*id))) flushed.insert(*id);
  if (flushed.empty()) return {};

  // Entries of the flushed takes leave the chapter; they stay here to name their files.
  Document goneEntries = Document::array();
  Document goneRenders = Document::array();
  Document goneKeyframes = Document::array();
  Document keptTrash = Document::array();
  for (const auto& entry : trash) {
    auto id = trashedID(entry);
    (id && flushed.contains(*id) ? goneEntries : keptTrash).push_back(entry);
  }
  project["deletedTakes"] = std::move(keptTrash);
  for (auto [key, gone] : {std::pair{"renderJobs", &goneRenders}, std::pair{"keyframes", &goneKeyframes},
                           std::pair{"queue", static_cast<Document*>(nullptr)}}) {
    Document kept = Document::array();
    for (const auto& entry : fields::listOf(project, key)) {
      const auto owner = fields::text(entry, "shotId");
      if (owner && flushed.contains(*owner)) {
        if (gone) gone->push_back(entry);
      } else {
        kept.push_back(entry);
      }
    }
    project[key] = std::move(kept);
  }

  if (project.contains("storyboards") && project["storyboards"].is_array() &&
      std::all_of(project["storyboards"].begin(), project["storyboards"].end(),
                  [](const Document& board) { return board.is_object(); })) {
    std::unordered_set<std::string> keyframeIDs;
    for (const auto& keyframe : goneKeyframes)
      if (auto id = fields::text(keyframe, "id")) keyframeIDs.insert(*id);
    for (auto& board : project["storyboards"]) {
      Document frames = Document::array();
      for (auto frame : fields::listOf(board, "frames")) {
        const auto keyframe = fields::text(frame, "keyframeId");
        if (keyframe && keyframeIDs.contains(*keyframe)) {
          frame["keyframeId"] = nullptr;
          frame["deleted"] = true;
        }
        frames.push_back(std::move(frame));
      }
      board["frames"] = std::move(frames);
    }
  }

  std::vector<std::string> candidates;
  collect(goneEntries, candidates);
  collect(goneRenders, candidates);
  collect(goneKeyframes, candidates);

  // Names still in use: anywhere in the changed chapter but its file list, and in the job
  // documents of takes that stay (a queued job of the next take may send this take's frames).
  std::unordered_set<std::string_view> inUse;
  for (auto item = project.begin(); item != project.end(); ++item)
    if (item.key() != "nativeArchiveFiles") strings(item.value(), inUse);
  const std::vector<Document> jobs = engine.find("native_render_jobs", {{"chapter", chapterID}});
  for (const auto& job : jobs)
    if (!flushed.contains(fields::text(job, "take").value_or(""))) strings(job, inUse);

  const ChapterMedia media(engine, chapterID);
  std::vector<std::string> removed;
  std::set<std::string, std::less<>> seen;
  for (const auto& name : candidates) {
    if (inUse.contains(name) || !seen.insert(name).second || name == "." || name == "..") continue;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(media.folder() / name, error))) removed.push_back(name);
  }

  const std::set<std::string, std::less<>> removedSet(removed.begin(), removed.end());
  Document files = Document::array();
  for (const auto& name : fields::listOf(project, "nativeArchiveFiles"))
    if (!name.is_string() || !removedSet.contains(name.get_ref<const std::string&>())) files.push_back(name);
  project["nativeArchiveFiles"] = std::move(files);

  requireStore(engine);
  save(engine, project, chapter.revision);

  for (const auto& name : removed) {
    if (auto file = media.urlIfSafe(name)) {
      std::error_code ignored;
      std::filesystem::remove(*file, ignored);
    }
  }
  Document flushedList = Document::array();
  for (const auto& id : flushed) flushedList.push_back(id);
  try {
    engine.command({{"delete", "native_render_jobs"},
                    {"deletes", Document::array({{{"q", {{"chapter", chapterID}, {"take", {{"$in", flushedList}}}}},
                                                   {"limit", 0}}})}});
  } catch (const std::exception& error) {
    // The take is gone from the chapter already; a job document left behind only takes space.
    engine.log("Couldn't remove the render jobs of deleted takes: " + std::string(error.what()));
  }
  return {flushed.size(), removed.size()};
}

}  // namespace vb

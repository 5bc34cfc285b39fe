/*
 * Reads a chapter's takes in small portions, mostly from the index rows, and makes two kinds of
 * edit to a single take. Index reads begin with `indexedHead`, which rebuilds outdated rows, and
 * then filter by the generation in that head so that rows of another generation stay out. The
 * edits load the chapter, compare the stored take with the caller's copy, change the document in
 * place and save it with the revision they loaded. Functions that hold the lock call others that
 * take it too, so `serialise` must allow the same thread in again.
 */
#include "VellumbrightCore/Library/TakeWindows.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeFramingRules.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"

namespace vb {
namespace {

// The stored take object with the caller's take id, decoded; fails with "Take not found.".
Document* storedTake(Document& project, const std::string& takeID) {
  // The result points into `project`, so writing through it changes the document that the caller
  // then saves.
  auto shots = project.find("shots");
  if (shots != project.end() && shots->is_array()) {
    for (Document& shot : *shots) {
      if (fields::text(shot, "id") == takeID) return &shot;
    }
  }
  throw NativeFailure("Take not found.");
}

}  // namespace

// Returns the head as it was read, so after a rebuild it still shows the old `takeIndexVersion`.
// The callers here use only its generation and shot count, which the rebuild leaves alone.
Document indexedHead(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  std::vector<Document> heads = engine.find("native_projects", {{"_id", chapterID}});
  if (heads.empty() || !heads.front().contains("generation") || !heads.front()["generation"].is_string()) {
    throw NativeFailure("Chapter not found.");
  }
  Document head = std::move(heads.front());
  auto version = head.find("takeIndexVersion");
  if (version != head.end() && version->is_number_integer() && version->get<std::int64_t>() == takeIndexVersion) return head;

  // Rows left by an older writer: rebuild the current generation's rows. Each step commits by
  // itself; a rebuild cut short leaves the head unmarked, so the next reader starts over.
  const std::string generation = head["generation"].get<std::string>();
  engine.heartbeat();
  // A `limit` of 0 deletes every match. The old rows must go first, because the rebuild writes
  // rows with the same ids.
  engine.command({{"delete", "native_take_rows"},
                  {"deletes", Document::array({{{"q", {{"project", chapterID}, {"generation", generation}}}, {"limit", 0}}})}});
  LoadedChapter loaded = load(engine, chapterID);
  writeTakeIndex(engine, loaded.project, generation);
  // The mark comes last, once all rows are in. The query names the generation as well, so a head
  // that has moved on to another one is not marked by mistake.
  engine.command({{"update", "native_projects"},
                  {"updates", Document::array({{{"q", {{"_id", chapterID}, {"generation", generation}}},
                                                {"u", {{"$set", {{"takeIndexVersion", takeIndexVersion}}}}}}})}});
  return head;
}

// Serves both opening and closing keyframes; `field` names the row field to read. Takes without a
// row, without a name or with a name that `urlIfSafe` turns down are missing from the result.
std::map<std::string, std::filesystem::path> indexedImages(NativeEngine& engine, const std::string& chapterID,
                                                           const std::vector<std::string>& takeIDs, const std::string& field) {
  auto lock = engine.serialise();
  std::map<std::string, std::filesystem::path> images;
  if (takeIDs.empty()) return images;
  Document head = indexedHead(engine, chapterID);
  const std::string generation = head["generation"].get<std::string>();
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& id : takeIDs) {
    // Repeated ids are dropped, keeping the first of each, so they take up no room in a run.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  const ChapterMedia media(engine, chapterID);
  // The ids go out in runs, which bounds the length of each `$in` list.
  for (std::size_t at = 0; at < distinct.size(); at += keyframeLookupRun) {
    Document run = Document::array();
    for (std::size_t i = at; i < std::min(distinct.size(), at + keyframeLookupRun); ++i) run.push_back(distinct[i]);
    // Every take has a part 0 and every part carries the image names, so one row per take is
    // enough.
    Document filter = {{"project", chapterID}, {"generation", generation}, {"part", 0}, {"takeID", {{"$in", std::move(run)}}}};
    // Leaves out the payload, by far the largest field a row can have.
    Document projection = {{"takeID", 1}, {field, 1}, {"_id", 0}};
    for (const Document& row : engine.find("native_take_rows", filter, projection)) {
      auto takeID = fields::text(row, "takeID");
      auto name = fields::text(row, field.c_str());
      if (!takeID || !name) continue;
      if (auto file = media.urlIfSafe(*name)) images[*takeID] = *file;
    }
  }
  return images;
}

NativeTakeWindow takeWindow(NativeEngine& engine, const std::string& chapterID, std::int64_t offset, std::int64_t limit) {
  auto lock = engine.serialise();
  Document head = indexedHead(engine, chapterID);
  const std::string generation = head["generation"].get<std::string>();
  auto shots = head.find("shots");
  // In the head, `shots` is a count and not a list. Without a usable count the total is 0 and the
  // window comes back empty.
  const std::int64_t total = shots != head.end() && shots->is_number_integer() ? shots->get<std::int64_t>() : 0;
  // Offset and limit are fitted to the chapter: with 50 takes, offset 49 and limit 10 give one
  // take, while offset 80 gives start 50 and no takes.
  const std::int64_t start = std::min(total, std::max<std::int64_t>(offset, 0));
  const std::int64_t count = std::min<std::int64_t>(std::max<std::int64_t>(limit, 1), takeWindowLimit);
  const std::int64_t end = std::min(start + count, total);

  NativeTakeWindow window;
  window.offset = start;
  window.total = total;
  if (start >= end) return window;

  Document filter = {{"project", chapterID}, {"generation", generation}, {"ordinal", {{"$gte", start}, {"$lt", end}}}};
  // One slot per position, since a take can have several rows and the query asks for no order.
  std::vector<std::vector<Document>> byPosition(static_cast<std::size_t>(end - start));
  for (Document& row : engine.find("native_take_rows", filter)) {
    auto ordinal = row.find("ordinal");
    if (ordinal == row.end() || !ordinal->is_number_integer()) continue;
    std::int64_t position = ordinal->get<std::int64_t>();
    // The position becomes a vector index below, so a row outside the range must not get through.
    if (position < start || position >= end) continue;
    byPosition[static_cast<std::size_t>(position - start)].push_back(std::move(row));
  }
  const ChapterMedia media(engine, chapterID);
  for (auto& rows : byPosition) {
    // The first row the store returned carries the take's images and framing.
    std::optional<std::string> keyframe;
    std::optional<std::string> endKeyframe;
    std::optional<NativeTakeFraming> frame;
    if (!rows.empty()) {
      keyframe = fields::text(rows.front(), "keyframe");
      endKeyframe = fields::text(rows.front(), "endKeyframe");
      frame = framing(rows.front());
    }
    // The rows are moved away here, which is why images and framing were read first. An empty slot
    // is not skipped: `decodeIndexedTake` throws on it, so a gap in the index fails the whole
    // window.
    Take take = decodeIndexedTake(std::move(rows));
    if (keyframe) {
      if (auto file = media.urlIfSafe(*keyframe)) window.keyframes.emplace(take.id, std::move(*file));
    }
    if (endKeyframe) {
      if (auto file = media.urlIfSafe(*endKeyframe)) window.endKeyframes.emplace(take.id, std::move(*file));
    }
    if (frame) window.framing[take.id] = std::move(*frame);
    window.items.push_back(std::move(take));
  }
  return window;
}

std::optional<Take> indexedTake(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  Document head = indexedHead(engine, chapterID);
  std::vector<Document> rows = engine.find(
      "native_take_rows", {{"project", chapterID}, {"generation", head["generation"].get<std::string>()}, {"takeID", takeID}});
  // No rows means that the chapter has no such take, and is not treated as a damaged index.
  if (rows.empty()) return std::nullopt;
  return decodeIndexedTake(std::move(rows));
}

std::map<std::string, std::filesystem::path> takeKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                           const std::vector<std::string>& takeIDs) {
  auto lock = engine.serialise();
  return indexedImages(engine, chapterID, takeIDs, "keyframe");
}

std::optional<std::filesystem::path> keyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  // Takes no lock of its own, since `indexedImages` does so before it reads.
  auto images = indexedImages(engine, chapterID, {takeID}, "keyframe");
  auto found = images.find(takeID);
  if (found == images.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::filesystem::path> takeEndKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                              const std::vector<std::string>& takeIDs) {
  auto lock = engine.serialise();
  return indexedImages(engine, chapterID, takeIDs, "endKeyframe");
}

// Pages through the loaded chapter document instead of the index rows, so each call loads the
// whole chapter.
TakePage takes(NativeEngine& engine, const std::string& chapterID, const std::optional<std::string>& cursor) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  static const Document empty = Document::array();
  auto found = loaded.project.find("shots");
  const Document& shots = found != loaded.project.end() && found->is_array() ? *found : empty;

  std::size_t start = 0;
  if (cursor) {
    for (std::size_t i = 0; i < shots.size(); ++i) {
      if (fields::text(shots[i], "id") == *cursor) {
        // The cursor is the id of the last take already seen. If no shot has that id any more,
        // `start` stays 0 and paging begins again from the first take.
        start = i + 1;
        break;
      }
    }
  }
  std::map<std::string, Document> framesByTake;
  auto frames = loaded.project.find("keyframes");
  if (frames != loaded.project.end() && frames->is_array()) {
    for (const Document& frame : *frames) {
      if (!frame.is_object()) continue;
      auto [entry, made] = framesByTake.try_emplace(fields::text(frame, "shotId").value_or(""), Document::array());
      entry->second.push_back(frame);
    }
  }
  const Document none = Document::array();

  TakePage page;
  const std::size_t end = std::min(shots.size(), start + takePageSize);
  for (std::size_t i = start; i < end; ++i) {
    Take take = shots[i].get<Take>();
    auto own = framesByTake.find(take.id);
    // The rule gets the stored shot, not the decoded take, and an empty array when the take has no
    // keyframes.
    if (takeFramingRules().keyframeStale(shots[i], own == framesByTake.end() ? none : own->second)) {
      take.keyframeStale = true;
    }
    page.items.push_back(std::move(take));
  }
  page.total = static_cast<std::int64_t>(shots.size());
  // A cursor is given only while takes remain after this page. The test for an empty page guards
  // `back()`, which needs an element.
  if (start + page.items.size() < shots.size() && !page.items.empty()) page.nextCursor = page.items.back().id;
  return page;
}

// Changes one field of the stored object in place, so everything else in it stays as it was,
// including members that `Take` does not carry.
void setTakeLocked(NativeEngine& engine, const std::string& chapterID, const Take& take, bool renderLocked) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* object = storedTake(loaded.project, take.id);
  Take stored = object->get<Take>();
  // The whole take is compared, so a change to any compared field since the caller read it refuses
  // the lock.
  if (!(stored == take)) throw NativeFailure("The take changed. Refresh before locking it.");
  (*object)["renderLocked"] = renderLocked;
  save(engine, loaded.project, loaded.revision);
}

void editTake(NativeEngine& engine, const std::string& chapterID, const Take& take, const std::string& title,
              const std::string& text, const std::string& visual, const std::string& prompt) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* object = storedTake(loaded.project, take.id);
  Take stored = object->get<Take>();
  // Tested before the comparison, so a locked take reports its lock even when the caller's copy is
  // out of date as well. A take without the field counts as unlocked.
  if (stored.renderLocked.value_or(false)) throw NativeFailure("Unlock the take before revising it.");
  if (!(stored == take)) throw NativeFailure("This take changed. Refresh before saving.");
  (*object)["title"] = title;
  (*object)["text"] = text;
  (*object)["visual"] = visual;
  (*object)["videoPrompt"] = prompt;
  (*object)["reviewed"] = false;
  // `reviewed` is cleared in the same save as the new texts, so a revised take is not stored with
  // its earlier review mark.
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

/*
 * Stores frame mode and chaining at the chapter, scene or take level, and reads the combined
 * result through the scene map. The setters hand an edit to `change`, which runs it on a freshly
 * loaded chapter and saves it. A level without a setting has its key removed, not set to a
 * default, so that the next level up applies.
 */
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"

#include <functional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

// Renews the lease, loads, changes and saves against the revision read, all under the lock.
void change(NativeEngine& engine, const std::string& chapterID, const std::function<void(Document&)>& edit) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  // An edit that throws skips the save, so the stored chapter stays as it was. An edit that
  // returns early is still saved and raises the revision.
  edit(loaded.project);
  save(engine, loaded.project, loaded.revision);
}

// The chapter's list under `key`, or null when it has none.
Document* listOf(Document& chapter, const char* key) {
  if (!chapter.is_object()) return nullptr;
  auto found = chapter.find(key);
  return found != chapter.end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

NativeSceneMap sceneMap(NativeEngine& engine, const std::string& chapterID) {
  return NativeScenes::map(load(engine, chapterID).project);
}

void setVellumbrights(NativeEngine& engine, const std::string& chapterID, NativeFrameMode mode, bool chain) {
  change(engine, chapterID, [&](Document& chapter) {
    chapter["frameMode"] = std::string(mode.rawValue());
    chapter["chainFrames"] = chain;
  });
}

void setSceneFrames(NativeEngine& engine, const std::string& chapterID, const std::string& sceneID,
                    std::optional<NativeFrameMode> mode, std::optional<bool> chain) {
  change(engine, chapterID, [&](Document& chapter) {
    // `row` points into the loaded chapter, so the changes below go straight into the document
    // that `change` saves.
    Document* row = nullptr;
    if (Document* scenes = listOf(chapter, "scenes")) {
      for (Document& candidate : *scenes) {
        if (candidate.is_object() && candidate.contains("id") && candidate["id"] == sceneID) {
          row = &candidate;
          break;
        }
      }
    }
    if (!row) throw NativeFailure("Scene not found. Detect the chapter\u2019s scenes again.");
    (*row)["frameMode"] = mode ? Document(std::string(mode->rawValue())) : Document();
    (*row)["chain"] = chain ? Document(*chain) : Document();
    // A setting passed as none was just written as null and is removed here. The loop drops the
    // row's other null fields as well. `erase` returns the next position, so the iterator advances
    // only when nothing was removed.
    for (auto it = row->begin(); it != row->end();) {
      if (it->is_null()) {
        it = row->erase(it);
      } else {
        ++it;
      }
    }
  });
}

void setTakeFrameMode(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                      std::optional<NativeFrameMode> mode) {
  const std::unordered_set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  change(engine, chapterID, [&](Document& chapter) {
    Document* shots = listOf(chapter, "shots");
    if (!shots) return;
    for (Document& take : *shots) {
      if (!take.is_object()) continue;
      // A take without a text id counts as having an empty one, so it matches only if the caller
      // chose an empty id.
      const std::string id = take.contains("id") && take["id"].is_string() ? take["id"].get<std::string>() : "";
      if (!chosen.count(id)) continue;
      if (mode) {
        take["frameMode"] = std::string(mode->rawValue());
      } else {
        take.erase("frameMode");
      }
    }
  });
}

}  // namespace vb

#include "VellumbrightCore/StagePlan/StageBasis.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {

namespace {

constexpr std::string_view stageBasis = "stage";

}  // namespace

std::set<std::string> stageBasisTakeIDs(NativeEngine& engine, const std::string& chapterID) {
  return stageBasisTakeIDs(load(engine, chapterID).project);
}

std::set<std::string> stageBasisTakeIDs(const Document& chapter) {
  std::set<std::string> ids;
  for (const Document& take : fields::listOf(chapter, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (id && fields::textIs(take, "renderBasis", stageBasis)) ids.insert(*id);
  }
  return ids;
}

std::vector<std::string> setStageBasis(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<std::string>& takeIDs, bool stage) {
  auto guard = engine.serialise();
  engine.heartbeat();
  std::set<std::string, std::less<>> withPreview;
  if (stage)
    for (const auto& [id, reference] : stageScenes(engine, chapterID).current) withPreview.insert(id);
  LoadedChapter loaded = load(engine, chapterID);
  if (!fields::isEntryList(fields::member(loaded.project, "shots"))) return {};

  const std::set<std::string, std::less<>> chosen(takeIDs.begin(), takeIDs.end());
  std::vector<std::string> changed;
  for (Document& take : loaded.project["shots"]) {
    const std::string* id = fields::textRef(take, "id");
    if (!id || !chosen.contains(*id) || fields::isTrue(take, "renderLocked")) continue;
    // Only "stage" is ever written; any other value there is left as it is.
    const bool onStage = fields::textIs(take, "renderBasis", stageBasis);
    if (stage) {
      if (onStage || !withPreview.contains(*id)) continue;
      const std::string takeID = *id;
      take["renderBasis"] = std::string(stageBasis);
      changed.push_back(takeID);
    } else {
      if (!onStage) continue;
      const std::string takeID = *id;
      take.erase("renderBasis");
      changed.push_back(takeID);
    }
  }
  if (changed.empty()) return changed;
  save(engine, loaded.project, loaded.revision);
  return changed;
}

bool isStageKeyframe(const Document& version, const std::string& takeID) {
  if (fields::isTrue(version, "fromStage")) return true;
  const std::string* supporting = fields::textRef(version, "supportingImageName");
  return supporting && *supporting == takeID + ".png";
}

std::map<std::string, std::string> storyboardKeyframes(const Document& chapter, const std::set<std::string>& takeIDs) {
  std::map<std::string, std::string> found;
  if (takeIDs.empty()) return found;
  const NativeKeyframes::VersionsByTake versions(fields::objectsOf(chapter, "keyframes"));
  for (const Document& take : fields::objectsOf(chapter, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    const std::string* selectedID = fields::textRef(take, "keyframeId");
    if (!id || !selectedID || !takeIDs.contains(*id)) continue;
    const std::vector<const Document*>& own = versions.of(take);
    std::size_t selected = 0;
    while (selected < own.size() && !fields::textIs(*own[selected], "id", *selectedID)) ++selected;
    if (selected == own.size() || !isStageKeyframe(*own[selected], *id)) continue;
    for (std::size_t at = selected; at-- > 0;) {
      if (isStageKeyframe(*own[at], *id)) continue;
      if (const std::string* earlier = fields::textRef(*own[at], "id")) found.insert_or_assign(*id, *earlier);
      break;
    }
  }
  return found;
}

std::vector<std::string> stageKeyframeTakeIDs(NativeEngine& engine, const std::string& chapterID,
                                              const std::vector<std::string>& takeIDs) {
  const LoadedChapter loaded = load(engine, chapterID);
  const std::map<std::string, std::string> found =
      storyboardKeyframes(loaded.project, std::set<std::string>(takeIDs.begin(), takeIDs.end()));
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> listed;
  for (const Document& take : fields::objectsOf(loaded.project, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (id && found.contains(*id) && listed.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> restoreStoryboardKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                    const std::vector<std::string>& takeIDs) {
  auto guard = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  const std::map<std::string, std::string> found =
      storyboardKeyframes(loaded.project, std::set<std::string>(takeIDs.begin(), takeIDs.end()));
  std::vector<std::string> changed;
  if (found.empty()) return changed;

  Document& project = loaded.project;
  const std::size_t count = project["shots"].size();
  for (std::size_t index = 0; index < count; ++index) {
    Document take = project["shots"][index];
    const std::string* id = fields::textRef(take, "id");
    if (!id) continue;
    const auto earlier = found.find(*id);
    if (earlier == found.end() || fields::isTrue(take, "renderLocked") || fields::isTrue(take, "keyframeLocked"))
      continue;
    const std::string takeID = *id;
    select(project, take, earlier->second);
    project["shots"][index] = std::move(take);
    changed.push_back(takeID);
  }
  if (changed.empty()) return changed;
  save(engine, project, loaded.revision);
  return changed;
}

}  // namespace vb

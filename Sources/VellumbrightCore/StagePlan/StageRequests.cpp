#include "VellumbrightCore/StagePlan/StageRequests.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

namespace vb {

namespace {

using platform::Text;

std::set<std::string> namesFor(const StageExclusions& exclude, const std::string& takeID) {
  const auto found = exclude.find(takeID);
  if (found == exclude.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<StageTake> withoutExcluded(std::vector<StageTake> takes, const StageExclusions& exclude) {
  if (exclude.empty()) return takes;
  for (StageTake& take : takes) take = take.without(namesFor(exclude, take.id));
  return takes;
}

Document typed(const char* type) { return {{"type", type}}; }
Document arrayOf(const Document& items) { return {{"type", "array"}, {"items", items}}; }
Document oneOf(const std::vector<std::string>& values) { return {{"type", "string"}, {"enum", values}}; }
// A name from the list, or any text when the list is empty.
Document nameFrom(const std::vector<std::string>& names) { return names.empty() ? typed("string") : oneOf(names); }

Document texts(const std::vector<std::string>& values) {
  Document list = Document::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

Document cast(const std::vector<std::string>& names, const StageDescriptions& descriptions) {
  Document list = Document::array();
  for (const std::string& name : names) {
    const auto found = descriptions.find(name);
    list.push_back({{"name", name}, {"description", found == descriptions.end() ? std::string() : found->second}});
  }
  return list;
}

Document groupsInput(const std::vector<StageGroup>& groups) {
  Document list = Document::array();
  for (const StageGroup& group : groups)
    list.push_back({{"name", group.name}, {"members", texts(group.members)}, {"note", group.note}});
  return list;
}

}  // namespace

std::vector<StageTake> stageTakes(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude) {
  return withoutExcluded(stageTakes(engine, chapterID), exclude);
}

std::vector<StageBatch> stageBatches(const std::vector<StageTake>& takes, const std::vector<StageSet>& scenes, int size) {
  std::unordered_map<std::string, const StageSet*> setOf;
  for (const StageSet& set : scenes)
    for (const std::string& id : set.takeIDs) setOf.try_emplace(id, &set);

  std::vector<StageBatch> batches;
  for (const StageTake& take : takes) {
    const auto found = setOf.find(take.id);
    const StageSet* set = found == setOf.end() ? nullptr : found->second;
    if (!batches.empty()) {
      StageBatch& last = batches.back();
      const bool sameSet = set ? last.scene && last.scene->id == set->id : !last.scene;
      if (sameSet && static_cast<long long>(last.takes.size()) < size) {
        last.takes.push_back(take);
        continue;
      }
    }
    StageBatch batch;
    if (set) batch.scene = *set;
    batch.takes.push_back(take);
    batches.push_back(std::move(batch));
  }
  return batches;
}

std::vector<StageTake> StageChapter::chosen(const std::vector<std::string>& ids) const {
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<StageTake> result;
  for (const StageTake& take : takes)
    if (wanted.contains(take.id)) result.push_back(take);
  return result;
}

const StageTake* StageChapter::before(const StageTake& take, const StageSet* set) const {
  const auto found = position.find(take.id);
  if (found == position.end() || found->second == 0) return nullptr;
  const StageTake& previous = takes[found->second - 1];
  if (set && std::find(set->takeIDs.begin(), set->takeIDs.end(), previous.id) == set->takeIDs.end()) return nullptr;
  return &previous;
}

StageChapter readStageChapter(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude) {
  StageChapter chapter;
  {
    auto lock = engine.serialise();
    const LoadedChapter loaded = load(engine, chapterID);
    chapter.settings = NativeScriptSettings::from(loaded.project);
    chapter.descriptions = StageRequests::stageDescriptions(loaded.project);
    chapter.takes = withoutExcluded(stageTakes(loaded.project), exclude);
  }
  for (std::size_t i = 0; i < chapter.takes.size(); ++i) chapter.position.try_emplace(chapter.takes[i].id, i);
  return chapter;
}

namespace StageRequests {

Document propSchema() {
  std::vector<std::string> kinds(StageProp::kinds.begin(), StageProp::kinds.end());
  return NativeScriptPrompts::object({
      {"name", typed("string")},
      {"kind", oneOf(kinds)},
      {"width", typed("number")},
      {"height", typed("number")},
      {"depth", typed("number")},
      {"x", typed("number")},
      {"z", typed("number")},
      {"rotation", typed("number")},
      {"on", typed("string")},
  });
}

Document sizeSchema(const std::vector<std::string>& names) {
  return NativeScriptPrompts::object({
      {"name", nameFrom(names)},
      {"height", typed("number")},
      {"width", typed("number")},
      {"depth", typed("number")},
  });
}

const Document& groupSchema() {
  static const Document schema = NativeScriptPrompts::object({
      {"name", typed("string")},
      {"members", arrayOf(typed("string"))},
      {"note", typed("string")},
  });
  return schema;
}

const Document& cameraKeySchema() {
  static const Document schema = [] {
    Document properties = Document::object();
    for (const char* key : {"t", "x", "y", "z", "targetX", "targetY", "targetZ", "fov"}) properties[key] = typed("number");
    return NativeScriptPrompts::object(properties);
  }();
  return schema;
}

Document cameraSchema(const std::vector<std::string>& ids) {
  const Document take = NativeScriptPrompts::object({
      {"shotId", oneOf(ids)},
      {"shot", typed("string")},
      {"move", typed("string")},
      {"cameraKeys", arrayOf(cameraKeySchema())},
  });
  return NativeScriptPrompts::object({{"takes", arrayOf(take)}});
}

Document takeSchema(const std::vector<std::string>& ids, const std::vector<std::string>& names, bool camera) {
  std::vector<std::string> postures(StageBlocking::postures.begin(), StageBlocking::postures.end());
  const Document key = NativeScriptPrompts::object({
      {"t", typed("number")},
      {"x", typed("number")},
      {"z", typed("number")},
      {"facing", typed("number")},
      {"posture", oneOf(postures)},
      {"on", typed("string")},
  });
  Document position = Document::object();
  for (const char* name : {"x", "y", "z", "targetX", "targetY", "targetZ"}) position[name] = typed("number");
  const Document actor = NativeScriptPrompts::object({
      {"name", nameFrom(names)},
      {"height", typed("number")},
      {"width", typed("number")},
      {"depth", typed("number")},
      {"action", typed("string")},
      {"path", typed("string")},
      {"group", typed("string")},
      {"keys", arrayOf(key)},
  });
  Document properties = {
      {"shotId", oneOf(ids)},
      {"camera", NativeScriptPrompts::object(position)},
      {"groups", arrayOf(groupSchema())},
      {"actors", arrayOf(actor)},
  };
  if (camera) {
    properties["shot"] = typed("string");
    properties["move"] = typed("string");
    properties["cameraKeys"] = arrayOf(cameraKeySchema());
  }
  return NativeScriptPrompts::object(properties);
}

Document scenesSchema(const std::vector<std::string>& ids, const std::vector<std::string>& names) {
  const Document scene = NativeScriptPrompts::object({
      {"firstShotId", oneOf(ids)},
      {"lastShotId", oneOf(ids)},
      {"continuesOpenScene", typed("boolean")},
      {"title", typed("string")},
      {"setting", typed("string")},
      {"environment", typed("string")},
      {"stageSize", typed("number")},
      {"props", arrayOf(propSchema())},
      {"sizes", arrayOf(sizeSchema(names))},
      {"groups", arrayOf(groupSchema())},
  });
  return NativeScriptPrompts::object({{"scenes", arrayOf(scene)}});
}

StageDescriptions stageDescriptions(const Document& chapter) {
  StageDescriptions descriptions;
  for (const char* list : {"characters", "objects"}) {
    for (const Document& entry : fields::objectsOf(chapter, list)) {
      const std::string* name = fields::textRef(entry, "name");
      if (!name) continue;
      const std::string* description = fields::textRef(entry, "description");
      descriptions.try_emplace(*name, description ? Text::graphemePrefix(*description, 300) : std::string());
    }
  }
  return descriptions;
}

Document stageTakeInput(const StageTake& take, const StageDescriptions& descriptions, bool full) {
  Document input = {
      {"shotId", take.id},
      {"number", take.number},
      {"duration", take.duration()},
      {"speaker", take.speaker().value_or("")},
      {"text", Text::graphemePrefix(take.text, full ? 2000 : 500)},
      {"visualDirection", Text::graphemePrefix(take.visual, full ? 1200 : 300)},
      {"characters", cast(take.characters, descriptions)},
      {"objects", cast(take.objects, descriptions)},
  };
  if (full) input["mode"] = take.mode;
  if (take.chapterScene) input["chapterScene"] = *take.chapterScene;
  if (!take.direction.empty()) input["scriptDirection"] = Text::graphemePrefix(take.direction, full ? 2000 : 600);
  return input;
}

Document sceneInput(const StageSet* scene) {
  if (!scene) {
    return {{"title", ""},     {"setting", ""},          {"environment", ""},      {"stageSize", 10},
            {"props", Document::array()}, {"sizes", Document::array()}, {"groups", Document::array()}};
  }
  Document props = Document::array();
  for (const StageProp& prop : scene->props) {
    props.push_back({{"name", prop.name},
                     {"kind", prop.kind},
                     {"width", prop.width},
                     {"height", prop.height},
                     {"depth", prop.depth},
                     {"x", prop.x},
                     {"z", prop.z},
                     {"rotation", prop.rotation},
                     {"on", prop.on}});
  }
  Document sizes = Document::array();
  for (const StageSize& size : scene->sizes) {
    sizes.push_back({{"name", size.name},
                     {"kind", size.kind},
                     {"height", size.height},
                     {"width", size.width},
                     {"depth", size.depth}});
  }
  return {{"title", scene->title},
          {"setting", scene->setting},
          {"environment", scene->environment},
          {"stageSize", scene->stageSize},
          {"props", std::move(props)},
          {"sizes", std::move(sizes)},
          {"groups", groupsInput(scene->groups)}};
}

Document blockingInput(const StageBlocking& blocking) {
  Document cameraKeys = Document::array();
  if (blocking.cameraKeys) {
    for (const StageCameraKey& key : *blocking.cameraKeys) {
      cameraKeys.push_back({{"t", key.t},
                            {"x", key.x},
                            {"y", key.y},
                            {"z", key.z},
                            {"targetX", key.targetX},
                            {"targetY", key.targetY},
                            {"targetZ", key.targetZ},
                            {"fov", key.fov}});
    }
  }
  Document actors = Document::array();
  for (const StageActor& actor : blocking.actors) {
    Document keys = Document::array();
    for (const StageKey& key : actor.keys) {
      keys.push_back({{"t", key.t},
                      {"x", key.x},
                      {"z", key.z},
                      {"facing", key.facing},
                      {"posture", key.posture.value_or("stand")},
                      {"on", key.on.value_or("")}});
    }
    actors.push_back({{"name", actor.name},
                      {"height", actor.height.value_or(0)},
                      {"width", actor.width.value_or(0)},
                      {"depth", actor.depth.value_or(0)},
                      {"action", actor.action},
                      {"path", actor.path.value_or("")},
                      {"group", actor.group.value_or("")},
                      {"keys", std::move(keys)}});
  }
  const StageCamera& camera = blocking.camera;
  return {{"shotId", blocking.takeID},
          {"shot", blocking.shot.value_or("")},
          {"move", blocking.cameraMove.value_or("")},
          {"cameraKeys", std::move(cameraKeys)},
          {"camera",
           {{"x", camera.x},
            {"y", camera.y},
            {"z", camera.z},
            {"targetX", camera.targetX},
            {"targetY", camera.targetY},
            {"targetZ", camera.targetZ}}},
          {"groups", blocking.groups ? groupsInput(*blocking.groups) : Document::array()},
          {"actors", std::move(actors)}};
}

Document lastPositions(const StageBlocking& blocking) {
  Document positions = Document::array();
  for (const StageActor& actor : blocking.actors) {
    if (actor.keys.empty()) continue;
    const StageKey& last = actor.keys.back();
    positions.push_back({{"name", actor.name},
                         {"x", last.x},
                         {"z", last.z},
                         {"facing", last.facing},
                         {"posture", last.posture.value_or("stand")},
                         {"on", last.on.value_or("")}});
  }
  return positions;
}

std::vector<std::string> castNames(const std::vector<StageTake>& takes) {
  std::set<std::string> names;
  for (const StageTake& take : takes) {
    names.insert(take.characters.begin(), take.characters.end());
    names.insert(take.objects.begin(), take.objects.end());
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> takeIDs(const std::vector<StageTake>& takes) {
  std::vector<std::string> ids;
  ids.reserve(takes.size());
  for (const StageTake& take : takes) ids.push_back(take.id);
  return ids;
}

std::string batchLine(const StageBatch& batch, std::size_t number, std::size_t count, bool naming) {
  std::string line = "takes " + std::to_string(batch.takes.front().number) + "\u2013" +
                     std::to_string(batch.takes.back().number) + " (" + std::to_string(number) + " of " +
                     std::to_string(count) + ")";
  if (naming && batch.scene) line += " in scene " + std::to_string(batch.scene->number) + ", " + batch.scene->title;
  return line;
}

std::string inputText(const Document& input) {
  try {
    return input.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

NativeMeterContext meterContext(const std::string& chapterID) {
  NativeMeterContext context;
  context.chapterID = chapterID;
  context.step = NativeCostStep::writing;
  return context;
}

Document run(const NativeScriptRequest& request, const NativeScriptSettings& settings, const StagePlanCalls& calls) {
  const std::string answer = NativeScriptModels::runRetryingServerErrors(request, settings, 3, calls.credentials,
                                                                         calls.send, calls.progress, calls.wait, calls.stop);
  Document parsed = Document::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Document::object();
  return parsed;
}

const Document& entries(const Document& answer, const char* key) { return fields::objectsOf(answer, key); }

const Document& itemFor(const Document& entries, const std::string& takeID) {
  static const Document none = Document::object();
  for (const Document& item : entries)
    if (fields::textIs(item, "shotId", takeID)) return item;
  return none;
}

}  // namespace StageRequests

}  // namespace vb

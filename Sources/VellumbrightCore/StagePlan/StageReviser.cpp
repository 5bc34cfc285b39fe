#include "VellumbrightCore/StagePlan/StageReviser.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"
#include "VellumbrightCore/StagePlan/StageBlockingValidation.hpp"
#include "VellumbrightCore/StagePlan/StageObstacle.hpp"
#include "VellumbrightCore/StagePlan/StagePrompts.hpp"
#include "VellumbrightCore/StagePlan/StageSetValidation.hpp"

namespace vb {

namespace {

using platform::Text;

constexpr double smallestStage = 6;
constexpr double largestStage = 40;

StageBlocking automaticFor(const StageTake& take, double now) {
  return automatic(take.id, take.number, take.duration(), take.speaker(), take.characters, take.objects, now);
}

Document revisionSchema(const std::vector<StageTake>& takes, const std::vector<std::string>& names) {
  const Document scene = NativeScriptPrompts::object({
      {"changed", {{"type", "boolean"}}},
      {"environment", {{"type", "string"}}},
      {"stageSize", {{"type", "number"}}},
      {"props", {{"type", "array"}, {"items", StageRequests::propSchema()}}},
      {"sizes", {{"type", "array"}, {"items", StageRequests::sizeSchema(names)}}},
      {"groups", {{"type", "array"}, {"items", StageRequests::groupSchema()}}},
  });
  const Document take = StageRequests::takeSchema(StageRequests::takeIDs(takes), names, true);
  return NativeScriptPrompts::object({{"takes", {{"type", "array"}, {"items", take}}}, {"scene", scene}});
}

// `set` as the answer's changed scene describes it; what the answer leaves out of the lists is
// gone, except sizes of names the answer does not size.
StageSet revisedSet(const StageSet& set, const Document& scene, const std::vector<StageTake>& takes,
                    const std::string& model) {
  std::set<std::string> characters;
  std::set<std::string> objects;
  for (const StageTake& take : takes) {
    characters.insert(take.characters.begin(), take.characters.end());
    objects.insert(take.objects.begin(), take.objects.end());
  }
  StageSet revised = set;
  if (const std::optional<double> size = fields::number(scene, "stageSize"); size && std::isfinite(*size))
    revised.stageSize = std::min(std::max(*size, smallestStage), largestStage);
  const std::string* environment = fields::textRef(scene, "environment");
  revised.environment = Text::graphemePrefix(environment ? *environment : set.environment, 1200);
  revised.props = validatedProps(fields::listOf(scene, "props"), revised.stageSize * 0.5);

  std::vector<StageSize> sized = validatedSizes(fields::listOf(scene, "sizes"), characters, objects);
  revised.sizes.clear();
  for (const StageSize& size : set.sizes) {
    const bool resized = std::any_of(sized.begin(), sized.end(), [&](const StageSize& s) { return s.name == size.name; });
    if (!resized) revised.sizes.push_back(size);
  }
  revised.sizes.insert(revised.sizes.end(), sized.begin(), sized.end());

  std::set<std::string> names = characters;
  names.insert(objects.begin(), objects.end());
  for (const StageProp& prop : revised.props) names.insert(prop.name);
  for (const StageSize& size : revised.sizes) names.insert(size.name);
  revised.groups = validatedGroups(fields::listOf(scene, "groups"), names);
  revised.source = model;
  return revised;
}

}  // namespace

StageRevision reviseStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& takeIDs, const std::string& instruction,
                                  const std::vector<StageSet>& scenes,
                                  const std::map<std::string, StageBlocking>& current, const StageExclusions& exclude,
                                  const StagePlanCalls& calls) {
  const std::string asked = Text::trimmed(instruction);
  if (asked.empty()) throw NativeFailure("Describe the change you want.");
  const StageChapter chapter = readStageChapter(engine, chapterID, exclude);
  const std::vector<StageTake> chosen = chapter.chosen(takeIDs);
  if (chosen.empty()) throw NativeFailure("Choose takes to revise.");
  const std::string& model = chapter.settings.model;
  TaskContext::Scope scope(StageRequests::meterContext(chapterID));

  StageRevision revision;
  const auto currentFor = [&](const std::string& takeID) -> const StageBlocking* {
    const auto found = current.find(takeID);
    return found == current.end() ? nullptr : &found->second;
  };

  const std::vector<StageBatch> batches = stageBatches(chosen, scenes, stageBatchSize);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (calls.stop.stop_requested()) throw platform::TaskCancelled();
    const StageBatch& batch = batches[i];
    if (calls.progress)
      calls.progress("Revising " + StageRequests::batchLine(batch, i + 1, batches.size(), false) + " with " + model + "\u2026");
    // A set an earlier batch revised is sent as that batch left it.
    std::optional<StageSet> set = batch.scene;
    if (set) {
      const auto earlier = std::find_if(revision.scenes.begin(), revision.scenes.end(),
                                        [&](const StageSet& s) { return s.id == set->id; });
      if (earlier != revision.scenes.end()) set = *earlier;
    }

    const std::vector<std::string> names = StageRequests::castNames(batch.takes);
    Document takes = Document::array();
    for (const StageTake& take : batch.takes) {
      Document object = StageRequests::stageTakeInput(take, chapter.descriptions, true);
      const StageBlocking* held = currentFor(take.id);
      object["currentBlocking"] = StageRequests::blockingInput(held ? *held : automaticFor(take, engine.now()));
      takes.push_back(std::move(object));
    }
    const Document input = {{"instruction", asked},
                            {"scene", StageRequests::sceneInput(set ? &*set : nullptr)},
                            {"takes", std::move(takes)}};

    NativeScriptRequest request;
    request.name = "stage_revision";
    request.schema = revisionSchema(batch.takes, names);
    request.instructions = std::string(StagePrompts::reviserPrompt);
    request.input = {NativeScriptInput::makeText(StageRequests::inputText(input))};
    request.maxOutputTokens = 24000;
    const Document answer = StageRequests::run(request, chapter.settings, calls);

    const Document* scene = fields::member(answer, "scene");
    if (set && scene && scene->is_object() && fields::isTrue(*scene, "changed")) {
      set = revisedSet(*set, *scene, batch.takes, model);
      std::erase_if(revision.scenes, [&](const StageSet& s) { return s.id == set->id; });
      revision.scenes.push_back(*set);
    }
    const StageSet* on = set ? &*set : nullptr;

    const Document& answered = StageRequests::entries(answer, "takes");
    for (const StageTake& take : batch.takes) {
      const Document& item = StageRequests::itemFor(answered, take.id);
      StageBlocking blocking = validated(item, take, on, model, engine.now());
      applyCamera(blocking, item, on);
      // A take answered without a camera path keeps the one it has, fitted to its length now.
      if (!blocking.cameraKeys) {
        if (const StageBlocking* was = currentFor(take.id)) {
          blocking.shot = was->shot;
          blocking.cameraMove = was->cameraMove;
          if (was->cameraKeys) {
            std::vector<StageCameraKey> keys = *was->cameraKeys;
            for (StageCameraKey& key : keys) key.t = std::min(key.t, take.duration());
            blocking.cameraKeys = std::move(keys);
            blocking.camera = was->camera;
          }
        }
      }
      if (on) {
        if (const StageTake* before = chapter.before(take, on)) {
          const auto revised = std::find_if(revision.blockings.begin(), revision.blockings.end(),
                                            [&](const StageBlocking& b) { return b.takeID == before->id; });
          const StageBlocking* from = revised != revision.blockings.end() ? &*revised : currentFor(before->id);
          if (from) blocking = continuing(blocking, *from);
        }
      }
      blocking = avoidingObstacles(blocking, on);
      revision.blockings.push_back(std::move(blocking));
    }
  }
  return revision;
}

}  // namespace vb

#include "VellumbrightCore/StagePlan/StageCameraPlanner.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"
#include "VellumbrightCore/StagePlan/StageBlockingValidation.hpp"
#include "VellumbrightCore/StagePlan/StageMotion.hpp"
#include "VellumbrightCore/StagePlan/StagePrompts.hpp"

namespace vb {

namespace {

using platform::Text;

// Where the camera of `blocking` ends, as the next batch continues from it.
Document endingCamera(const StageBlocking& blocking) {
  const StageCameraView view = camera(blocking, blocking.duration);
  return {{"shot", blocking.shot.value_or("")},
          {"x", view.camera.x},
          {"y", view.camera.y},
          {"z", view.camera.z},
          {"targetX", view.camera.targetX},
          {"targetY", view.camera.targetY},
          {"targetZ", view.camera.targetZ},
          {"fov", view.fov}};
}

Document takeObject(const StageTake& take, const StageBlocking& blocking, const StageSet* set) {
  const Document input = StageRequests::blockingInput(blocking);
  Document sizes = Document::array();
  for (const StageActor& actor : blocking.actors)
    sizes.push_back({{"name", actor.name}, {"height", dimensions(actor, set).height}});
  return {{"shotId", take.id},
          {"number", take.number},
          {"duration", take.duration()},
          {"mode", take.mode},
          {"speaker", take.speaker().value_or("")},
          {"aspect", take.aspect},
          {"text", Text::graphemePrefix(take.text, 800)},
          {"visualDirection", Text::graphemePrefix(take.visual, 1500)},
          {"renderPrompt", Text::graphemePrefix(take.prompt, 2000)},
          {"continuity", Text::graphemePrefix(take.continuity, 600)},
          {"blocking", {{"actors", input["actors"]}, {"groups", input["groups"]}}},
          {"currentCamera", {{"shot", input["shot"]}, {"move", input["move"]}, {"cameraKeys", input["cameraKeys"]}}},
          {"sizes", std::move(sizes)}};
}


}  // namespace

std::vector<NativeScriptInput> stageCameraInput(const Document& document, const std::vector<StageTake>& takes,
                                                const std::map<std::string, std::string>& views,
                                                const std::string& model) {
  std::vector<NativeScriptInput> input = {NativeScriptInput::makeText(StageRequests::inputText(document))};
  if (model == "ollama") return input;
  for (const StageTake& take : takes) {
    const auto view = views.find(take.id);
    if (view == views.end()) continue;
    input.push_back(NativeScriptInput::makeText("Take " + std::to_string(take.number) + " (shotId " + take.id +
                                                "): top-down plan on the left, wide view on the right."));
    input.push_back(NativeScriptInput::makeImage("image/png", view->second));
  }
  return input;
}

std::vector<StageBlocking> planStageCameras(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& takeIDs,
                                            const std::vector<StageSet>& scenes,
                                            const std::map<std::string, StageBlocking>& blockings,
                                            const StageExclusions& exclude,
                                            const std::map<std::string, std::string>& views,
                                            const std::string& direction, const StagePlanCalls& calls,
                                            const StageSaved& saved) {
  const StageChapter chapter = readStageChapter(engine, chapterID, exclude);
  const std::vector<StageTake> chosen = chapter.chosen(takeIDs);
  if (chosen.empty()) throw NativeFailure("Choose takes to plan the camera for.");
  const std::string& model = chapter.settings.model;
  const std::string authorDirection = Text::graphemePrefix(direction, 4000);
  TaskContext::Scope scope(StageRequests::meterContext(chapterID));

  std::map<std::string, StageBlocking> working = blockings;
  const std::vector<StageBatch> batches = stageBatches(chosen, scenes, stageBatchSize);
  std::vector<StageBlocking> results;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (calls.stop.stop_requested()) throw platform::TaskCancelled();
    const StageBatch& batch = batches[i];
    const StageSet* set = batch.scene ? &*batch.scene : nullptr;
    if (calls.progress) {
      calls.progress("Planning the camera for " + StageRequests::batchLine(batch, i + 1, batches.size(), true) + " with " +
                     model + "\u2026");
    }

    Document previous = Document::object();
    if (const StageTake* before = chapter.before(batch.takes.front(), set))
      if (const auto found = working.find(before->id); found != working.end()) previous = endingCamera(found->second);

    std::vector<StageBlocking> current;
    Document takes = Document::array();
    for (const StageTake& take : batch.takes) {
      const auto found = working.find(take.id);
      current.push_back(found != working.end() ? found->second
                                               : automatic(take.id, take.number, take.duration(), take.speaker(),
                                                           take.characters, take.objects, engine.now()));
      takes.push_back(takeObject(take, current.back(), set));
    }
    const Document input = {{"scene", StageRequests::sceneInput(set)},
                            {"previousCamera", std::move(previous)},
                            {"authorDirection", authorDirection},
                            {"takes", std::move(takes)}};

    NativeScriptRequest request;
    request.name = "stage_camera";
    request.schema = StageRequests::cameraSchema(StageRequests::takeIDs(batch.takes));
    request.instructions = std::string(StagePrompts::cameraPrompt);
    request.input = stageCameraInput(input, batch.takes, views, model);
    request.maxOutputTokens = 12000;
    const Document answer = StageRequests::run(request, chapter.settings, calls);
    const Document& answered = StageRequests::entries(answer, "takes");

    for (std::size_t t = 0; t < batch.takes.size(); ++t) {
      StageBlocking& blocking = current[t];
      applyCamera(blocking, StageRequests::itemFor(answered, batch.takes[t].id), set);
      working.insert_or_assign(batch.takes[t].id, blocking);
      results.push_back(std::move(blocking));
    }
    if (saved) {
      saved(std::vector<StageBlocking>(results.end() - static_cast<std::ptrdiff_t>(batch.takes.size()), results.end()));
    }
  }
  return results;
}

}  // namespace vb

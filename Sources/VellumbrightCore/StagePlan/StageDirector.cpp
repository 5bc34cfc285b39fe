#include "VellumbrightCore/StagePlan/StageDirector.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"
#include "VellumbrightCore/StagePlan/StageBlockingValidation.hpp"
#include "VellumbrightCore/StagePlan/StageObstacle.hpp"
#include "VellumbrightCore/StagePlan/StagePrompts.hpp"

namespace vb {

namespace {


}  // namespace

std::vector<StageBlocking> generateStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                                 const std::vector<std::string>& takeIDs,
                                                 const std::vector<StageSet>& scenes,
                                                 const std::map<std::string, StageBlocking>& existing,
                                                 const StageExclusions& exclude, const StagePlanCalls& calls,
                                                 const StageSaved& saved) {
  const StageChapter chapter = readStageChapter(engine, chapterID, exclude);
  const std::vector<StageTake> chosen = chapter.chosen(takeIDs);
  if (chosen.empty()) throw NativeFailure("Choose takes to block.");
  const std::string& model = chapter.settings.model;
  TaskContext::Scope scope(StageRequests::meterContext(chapterID));

  std::map<std::string, StageBlocking> known = existing;
  const auto knownFor = [&](const StageTake* take) -> const StageBlocking* {
    if (!take) return nullptr;
    const auto found = known.find(take->id);
    return found == known.end() ? nullptr : &found->second;
  };

  const std::vector<StageBatch> batches = stageBatches(chosen, scenes, stageBatchSize);
  std::vector<StageBlocking> results;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (calls.stop.stop_requested()) throw platform::TaskCancelled();
    const StageBatch& batch = batches[i];
    const StageSet* set = batch.scene ? &*batch.scene : nullptr;
    if (calls.progress)
      calls.progress("Placing " + StageRequests::batchLine(batch, i + 1, batches.size(), true) + " with " + model + "\u2026");

    // Positions are sent across a set boundary only when there is no set to keep them within.
    Document previous = Document::array();
    if (const StageBlocking* blocking = knownFor(chapter.before(batch.takes.front(), set)))
      previous = StageRequests::lastPositions(*blocking);

    Document takes = Document::array();
    for (const StageTake& take : batch.takes) takes.push_back(StageRequests::stageTakeInput(take, chapter.descriptions, true));
    const Document input = {{"scene", StageRequests::sceneInput(set)},
                            {"previousPositions", std::move(previous)},
                            {"takes", std::move(takes)}};

    const Document item = StageRequests::takeSchema(StageRequests::takeIDs(batch.takes),
                                                    StageRequests::castNames(batch.takes), false);
    NativeScriptRequest request;
    request.name = "stage_blocking";
    request.schema = NativeScriptPrompts::object({{"takes", {{"type", "array"}, {"items", item}}}});
    request.instructions = std::string(StagePrompts::directorPrompt);
    request.input = {NativeScriptInput::makeText(StageRequests::inputText(input))};
    request.maxOutputTokens = 24000;
    const Document answer = StageRequests::run(request, chapter.settings, calls);
    const Document& answered = StageRequests::entries(answer, "takes");

    for (const StageTake& take : batch.takes) {
      StageBlocking blocking =
          validated(StageRequests::itemFor(answered, take.id), take, set, model, engine.now());
      // Only within a set do actors carry on from the take before.
      if (set)
        if (const StageBlocking* from = knownFor(chapter.before(take, set))) blocking = continuing(blocking, *from);
      blocking = avoidingObstacles(blocking, set);
      known.insert_or_assign(take.id, blocking);
      results.push_back(std::move(blocking));
    }
    if (saved) {
      saved(std::vector<StageBlocking>(results.end() - static_cast<std::ptrdiff_t>(batch.takes.size()), results.end()));
    }
  }
  return results;
}

}  // namespace vb

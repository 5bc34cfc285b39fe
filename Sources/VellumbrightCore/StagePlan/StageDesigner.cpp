#include "VellumbrightCore/StagePlan/StageDesigner.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/StagePlan/StagePrompts.hpp"
#include "VellumbrightCore/StagePlan/StageSetValidation.hpp"

namespace vb {

std::vector<StageSet> planStageScenes(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude,
                                      const StagePlanCalls& calls) {
  const StageChapter chapter = readStageChapter(engine, chapterID, exclude);
  if (chapter.takes.empty()) throw NativeFailure("This chapter has no takes yet.");
  const std::string& model = chapter.settings.model;

  TaskContext::Scope scope(StageRequests::meterContext(chapterID));

  std::vector<StageSet> sets;
  for (std::size_t first = 0; first < chapter.takes.size(); first += stageDesignerTakes) {
    if (calls.stop.stop_requested()) throw platform::TaskCancelled();
    const std::size_t end = std::min(chapter.takes.size(), first + stageDesignerTakes);
    const std::vector<StageTake> takes(chapter.takes.begin() + static_cast<std::ptrdiff_t>(first),
                                       chapter.takes.begin() + static_cast<std::ptrdiff_t>(end));
    if (calls.progress) {
      calls.progress("Finding scenes in takes " + std::to_string(takes.front().number) + "\u2013" +
                     std::to_string(takes.back().number) + " with " + model + "\u2026");
    }
    const std::optional<StageSet> open = sets.empty() ? std::nullopt : std::optional<StageSet>(sets.back());

    Document input = Document::object();
    Document list = Document::array();
    for (const StageTake& take : takes) list.push_back(StageRequests::stageTakeInput(take, chapter.descriptions, false));
    input["takes"] = std::move(list);
    if (open) input["openScene"] = StageRequests::sceneInput(&*open);

    NativeScriptRequest request;
    request.name = "stage_scenes";
    request.schema = StageRequests::scenesSchema(StageRequests::takeIDs(takes), StageRequests::castNames(takes));
    request.instructions = std::string(StagePrompts::designerPrompt);
    request.input = {NativeScriptInput::makeText(StageRequests::inputText(input))};
    request.maxOutputTokens = 20000;
    const Document answer = StageRequests::run(request, chapter.settings, calls);

    const std::int64_t next = sets.empty() ? 1 : sets.back().number + 1;
    std::vector<StageSet> made = validatedScenes(StageRequests::entries(answer, "scenes"), takes,
                                                 open ? &*open : nullptr, next, model, engine.now());
    auto from = made.begin();
    if (open && from != made.end() && from->id == open->id) sets.back() = std::move(*from++);
    sets.insert(sets.end(), std::make_move_iterator(from), std::make_move_iterator(made.end()));
  }
  return splitAtChapterScenes(sets, chapter.takes);
}

}  // namespace vb

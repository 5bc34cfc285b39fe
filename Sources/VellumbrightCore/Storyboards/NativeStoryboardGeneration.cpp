#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeImageFallback.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

namespace vb {
namespace {

using fields::text;

void report(const NativeImageCalls::Progress& progress, const std::string& message) {
  if (progress) progress(message);
}

void checkStyleIDs(const Document& chapter, const std::optional<std::vector<std::string>>& styleIDs) {
  if (!styleIDs) return;
  std::set<std::string> styles;
  for (const Document& entry : fields::listOf(chapter, "references")) {
    if (text(entry, "kind") == "style") {
      if (const auto id = text(entry, "id")) styles.insert(*id);
    }
  }
  const std::set<std::string> distinct(styleIDs->begin(), styleIDs->end());
  const bool valid = styleIDs->size() <= 16 && distinct.size() == styleIDs->size() &&
                     std::all_of(styleIDs->begin(), styleIDs->end(), [&](const auto& id) { return styles.count(id) > 0; });
  if (!valid) throw NativeFailure("Select up to 16 valid chapter style references.");
}

Document submittedRecords(const std::vector<NativeKeyframes::Reference>& refs) {
  Document list = Document::array();
  for (std::size_t i = 0; i < refs.size(); ++i) list.push_back(NativeStoryboardPrompt::referenceRecord(i, refs[i]));
  return list;
}

}  // namespace

namespace NativeStoryboardGeneration {

Extracted extract(std::string_view png, const NativeStoryboardFrameChoice::Frames& frames,
                  const NativeStoryboardPrompt::Grid& grid) {
  const platform::Bitmap board = decodeStoryboard(png);
  if (board.width != grid.canvas.width || board.height != grid.canvas.height) {
    throw NativeFailure("Image API returned an unexpected storyboard size. Expected " + grid.canvas.size() +
                        "; generate again to retry.");
  }
  Extracted extracted;
  extracted.rects = NativeStoryboardLayout::panelRects(png, frames, grid.rects);
  std::vector<std::string> aspects;
  for (const NativeStoryboardFrameChoice& frame : frames) aspects.push_back(frame.aspect);
  extracted.crops = NativeStoryboardLayout::crop(board, extracted.rects, aspects);
  return extracted;
}

}  // namespace NativeStoryboardGeneration

NativeStoryboardOutcome generateStoryboard(NativeEngine& engine, const std::string& chapterID,
                                           const NativeStoryboardRequest& request, bool prepareOnly,
                                           const NativeStoryboardGeneration::Services& services) {
  const auto keyOf = [&](const NativeImageModel& model) {
    return NativePG13::savedKey(services.credentials, model.provider);
  };

  Document chapter;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    NativeKeyframes::validateImageSettings(request);
    if (request.approach != "zovod" && request.approach != "direct") {
      throw NativeFailure("Choose direct rendering or script-model direction.");
    }
    if (request.visualStyle &&
        platform::Text::graphemeCount(*request.visualStyle) > NativeStoryboardGeneration::maxVisualStyle) {
      throw NativeFailure("Use up to 10,000 characters of visual style.");
    }
    const NativeImageModel primary = *NativeImageModel::named(request.model);
    const std::optional<NativeImageModel> fallback =
        NativeImageFallback::standIn(primary, request.fallbackModel, services.credentials);
    if (!prepareOnly && !keyOf(primary) && !fallback) {
      NativeImageFallback::missingKey(primary, "Generating storyboards with " + primary.label);
    }
    LoadedChapter loaded = load(engine, chapterID);
    validateFrames(loaded.project, request.frames);
    checkStyleIDs(loaded.project, request.styleIDs);

    // Saved before the job exists, so the style stays even when the drawing fails.
    if (request.saveChapterStyle && request.visualStyle && !prepareOnly) {
      if (engine.store() == nullptr) throw NativeFailure("Open the SQLite library first.");
      loaded.project["style"] = *request.visualStyle;
      save(engine, loaded.project, loaded.revision);
      loaded = load(engine, chapterID);
    }
    chapter = std::move(loaded.project);
  }
  const NativeImageModel primary = *NativeImageModel::named(request.model);
  const std::optional<NativeImageModel> fallback =
      NativeImageFallback::standIn(primary, request.fallbackModel, services.credentials);

  const std::vector<Document> takes = NativeStoryboardPrompt::takesOf(chapter, request.frames);
  std::vector<NativeKeyframes::Reference> refs = NativeStoryboardPrompt::references(chapter, request, takes);
  NativeStoryboardPrompt::loadReferences(engine, chapterID, refs);
  const NativeStoryboardPrompt::Grid grid = NativeStoryboardPrompt::grid(request.frames);
  const std::vector<std::string> panelTexts = NativeStoryboardPrompt::panelTexts(chapter, request, takes);

  std::vector<std::string> frameTakes;
  for (const NativeStoryboardFrameChoice& frame : request.frames) frameTakes.push_back(frame.shotID);
  const std::string jobID = NativeImageJobs::createStoryboardJob(engine, chapterID, frameTakes);

  NativeKeyframeRun run;
  run.jobID = jobID;
  run.takeNumber = 0;
  run.pg13 = request.pg13;
  run.textModel = platform::Text::trimmed(request.textModel);
  run.references = refs;
  run.canvas = grid.canvas;
  run.renderLabel = "the " + std::to_string(request.frames.size()) + "-take storyboard";
  for (const char* key : {"ollamaUrl", "ollamaModel", "ollamaContext"}) {
    if (chapter.is_object() && chapter.contains(key)) run.scriptSettings[key] = chapter[key];
  }
  try {
    std::optional<std::string> direction;
    if (request.approach == "zovod") {
      const std::string scriptModel = text(chapter, "scriptModel").value_or("gpt-6.1-sol");
      const std::string message = scriptModel + " is directing the storyboard\u2026";
      report(services.progress, message);
      updateKeyframeJob(engine, jobID, NativeImageJobs::directing, message);
      const auto input = NativeStoryboardPrompt::directionInput(chapter, request, panelTexts, refs);
      NativeScriptDirection::Settings settings = NativeScriptDirection::Settings::from(chapter);
      settings.endpoints = services.pg13.endpoints;
      direction = NativeScriptDirection::complete(settings, NativeStoryboardPrompt::directionInstructions(), input.text,
                                                  input.images, services.credentials, services.send,
                                                  services.pg13.wait);
    }

    const NativeStoryboardLayout::Fitted fitted =
        NativeStoryboardPrompt::prompt(chapter, request, takes, refs, grid, direction);
    run.prompt = fitted.prompt;
    Document renderRequest =
        NativeStoryboardPrompt::renderRequest(primary.id, request, grid.canvas, fitted, refs, takes);

    if (prepareOnly) {
      if (request.pg13) {
        run.prompt = adaptPG13(engine, run, std::nullopt, services.credentials, services.send, services.progress,
                               services.pg13);
      }
      renderRequest["prompt"] = run.prompt;
      if (run.adaptation) renderRequest["pg13Adaptation"] = *run.adaptation;
      updateKeyframeJob(engine, jobID, NativeImageJobs::completed,
                        "Storyboard prompt ready. View or save it, then upload your storyboard for these takes.");
      return {std::nullopt, storyboardReport(renderRequest, run.prompt, Document::object()), fitted.shortened};
    }

    const NativeImageFallback::Render drawn =
        NativeImageFallback::render(engine, run, primary, request.quality, keyOf(primary), fallback,
                                    request.fallbackQuality, services.credentials, services.send, services.progress,
                                    services.image, services.pg13);
    const NativeKeyframes::ImageResult& result = drawn.result;
    const NativeImageModel& used = drawn.used;
    const std::string& quality = drawn.quality;
    const std::optional<Document>& fallbackRecord = drawn.fallback;

    report(services.progress, "Extracting individual keyframes\u2026");
    const NativeStoryboardGeneration::Extracted extracted =
        NativeStoryboardGeneration::extract(result.png, request.frames, grid);

    renderRequest["prompt"] = nullptr;
    if (run.adaptation) renderRequest["pg13Adaptation"] = *run.adaptation;
    renderRequest["model"] = used.id;
    renderRequest["quality"] = quality;
    renderRequest["references"] = submittedRecords(result.submitted);
    if (used.id != primary.id) renderRequest["requestedModel"] = primary.id;
    if (fallbackRecord) renderRequest["imageFallback"] = *fallbackRecord;

    Document styleIDs = Document::array();
    for (const NativeKeyframes::Reference& ref : result.submitted) {
      if (ref.kind == "style" && ref.id) styleIDs.push_back(*ref.id);
    }
    Document budget = renderRequest["promptBudget"];
    budget["submittedLength"] = static_cast<std::int64_t>(platform::Text::utf16Length(result.prompt));
    Document board{{"approach", request.approach},
                   {"model", used.id},
                   {"primaryQuality", request.quality},
                   {"fallbackModel", request.fallbackModel},
                   {"fallbackQuality", request.fallbackQuality},
                   {"quality", quality},
                   {"notes", request.notes},
                   {"pg13", run.pg13},
                   {"prompt", result.prompt},
                   {"renderRequest", renderRequest},
                   {"styleIds", std::move(styleIDs)},
                   {"promptBudget", std::move(budget)}};
    if (used.id != primary.id) board["requestedModel"] = primary.id;
    if (fallbackRecord) board["imageFallback"] = *fallbackRecord;
    if (run.safetyRetry) board["safetyRetry"] = *run.safetyRetry;
    if (run.adaptation) board["pg13Adaptation"] = *run.adaptation;
    if (request.visualStyle) board["visualStyle"] = *request.visualStyle;
    const Document frameMetadata{{"model", used.id},
                                 {"primaryQuality", request.quality},
                                 {"fallbackModel", request.fallbackModel},
                                 {"fallbackQuality", request.fallbackQuality},
                                 {"quality", quality}};

    const std::string boardID =
        publishStoryboard(engine, chapterID, result.png, extracted.crops, request.frames, extracted.rects,
                          grid.canvas.size(), board, request.defaultAspect, frameMetadata);
    std::string message =
        "Storyboard ready. Review the board and extracted frames, then accept to use them. Locked keyframes are "
        "preserved.";
    if (fitted.shortened) {
      message += " Long descriptive passages were shortened to fit the image API limit; review the submitted prompt.";
    }
    updateKeyframeJob(engine, jobID, NativeImageJobs::completed, message);
    // Only the report can still fail; the board stays, and the job tells of the failure.
    return {boardID, storyboardPrompt(engine, chapterID, boardID), fitted.shortened};
  } catch (...) {
    NativeImageJobs::finish(engine, jobID, run.uncertain, describeFailure(std::current_exception(), "The storyboard could not be made."));
    throw;
  }
}

}  // namespace vb

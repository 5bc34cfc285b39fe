#include "VellumbrightCore/StagePlan/StageTestImage.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeGeneration.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/StagePlan/StageArtDirector.hpp"
#include "VellumbrightCore/StagePlan/StageEstimates.hpp"

namespace vb {

namespace {


std::string readStill(const std::filesystem::path& still) {
  std::string bytes = keyframeFiles::readAtMost(still, NativeKeyframeGeneration::maxReferenceBytes + 1);
  if (bytes.size() > NativeKeyframeGeneration::maxReferenceBytes) throw NativeFailure("The Stage still could not be read.");
  return bytes;
}

// Dollars of one picture sent to the chapter's script model; 0 without a price.
double picturePrice(NativeEngine& engine, const std::string& chapterID) {
  const NativeScriptSettings settings = NativeScriptSettings::from(load(engine, chapterID).project);
  const auto rates = NativePrices::textRates(settings.model, engine.now());
  return rates ? rates->first * stageViewTokens / 1'000'000.0 : 0.0;
}

std::optional<NativeCostLine> writingLine(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs) {
  NativeCostEstimate writing = estimateWriting(engine, chapterID, "", takeIDs, NativeCostStep::writing, std::nullopt);
  if (writing.lines.empty()) return std::nullopt;
  return std::move(writing.lines.front());
}

NativeMeterContext meterContext(const std::string& chapterID, const std::string& takeID) {
  NativeMeterContext context;
  context.chapterID = chapterID;
  context.takeID = takeID;
  return context;
}

}  // namespace

StageTestImage stageTestImage(NativeEngine& engine, const StageTestImageRequest& request,
                              const StageTestImageCalls& calls) {
  NativeKeyframeRequest keyframe;
  keyframe.takeID = request.takeID;
  keyframe.slot = request.closing ? NativeKeyframeSlot::end : NativeKeyframeSlot::start;
  keyframe.model = request.model;
  keyframe.quality = request.quality;
  keyframe.fallbackModel = "";
  keyframe.fallbackQuality = "high";
  keyframe.pg13 = request.pg13;
  keyframe.textModel = request.textModel;
  keyframe.notes = platform::Text::graphemePrefix(request.notes, NativeKeyframeGeneration::maxNotes);
  if (request.still) {
    keyframe.supporting = NativeSupportingImage::file(*request.still);
    keyframe.stageLegend = request.legend.value_or(std::map<std::string, std::string>{});
  }
  keyframe.autoSelect = true;
  keyframe.writeStagePrompt = false;
  NativeKeyframes::validate(keyframe);

  const auto model = NativeImageModel::named(request.model);
  if (!model) throw NativeFailure("Choose a supported image model.");
  const std::optional<std::string> key = NativePG13::savedKey(calls.credentials, model->provider);
  if (!key) {
    const std::string feature = "Test images with " + model->label;
    if (model->provider == NativeDezeZeriv::provider) throw NativeDezeZeriv::missing(feature);
    throw NativeFailure(NativeProviderKey::missingMessage(model->provider, feature));
  }

  const Document chapter = load(engine, request.chapterID).project;
  const Document& shots = fields::listOf(chapter, "shots");
  const auto found = std::find_if(shots.begin(), shots.end(), [&](const Document& entry) {
    return entry.is_object() && fields::text(entry, "id") == request.takeID;
  });
  if (found == shots.end()) throw NativeFailure("Take not found.");
  const Document take = *found;

  std::optional<NativeKeyframes::Reference> supporting;
  if (request.still) {
    std::string bytes = readStill(*request.still);
    const auto type = NativeKeyframes::imageType(bytes);
    if (!type) throw NativeFailure("The Stage still could not be read.");
    NativeKeyframes::Reference still;
    still.kind = "supporting";
    still.name = request.still->filename().string();
    still.bytes = std::move(bytes);
    still.mime = *type;
    supporting = std::move(still);
  }
  NativeKeyframes::Plan plan = NativeKeyframes::plan(chapter, take, keyframe, supporting, std::nullopt);
  NativeKeyframeGeneration::loadReferenceBytes(engine, request.chapterID, plan.refs);

  // Every paid call is billed to the chapter and the take.
  TaskContext::Scope scope(meterContext(request.chapterID, request.takeID));

  std::string prompt = plan.prompt;
  if (request.writePrompt && request.still) {
    std::optional<std::string> blockout;
    try {
      blockout = readStill(*request.still);
    } catch (const std::exception&) {
      // The still went away since it was planned: the planned prompt stays.
    }
    if (blockout) {
      if (calls.progress) calls.progress("Writing the image prompt from the 3D render\u2026");
      const std::map<std::string, std::string> legend = request.legend.value_or(std::map<std::string, std::string>{});
      StagePlanCalls director;
      director.credentials = calls.credentials;
      director.send = calls.scriptSend.value_or(NativeScriptModels::defaultSend);
      prompt = writeStageKeyframePrompt(
          {chapter, take, plan.refs, *blockout, legend, request.notes, request.portrait, request.closing}, director);
    }
  }

  NativeKeyframeRun run;
  run.jobID = "stage-test";
  run.takeNumber = static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
  run.prompt = prompt;
  run.pg13 = request.pg13;
  run.textModel = request.textModel;
  run.references = plan.refs;
  run.canvas = request.portrait ? NativeKeyframes::Canvas{1024, 1536} : NativeKeyframes::Canvas{1536, 1024};
  run.renderLabel = "a test keyframe for take " + std::to_string(run.takeNumber);
  run.uncertain = false;

  NativeKeyframes::ImageResult result = primaryWithSafetyRetry(engine, run, *model, request.quality, key,
                                                               calls.credentials, calls.send, calls.progress,
                                                               calls.image, calls.pg13);
  return {std::move(result.png), std::move(result.prompt), run.safetyRetry};
}

NativeCostEstimate estimateStageTestImage(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                          const std::string& model, const std::string& quality, bool writePrompt) {
  NativeCostEstimate estimate = estimateImages(engine, chapterID, "Test keyframe", 1, model, quality);
  if (!writePrompt) return estimate;
  const auto line = writingLine(engine, chapterID, {takeID});
  if (!line) return estimate;
  const double price = picturePrice(engine, chapterID);
  NativeCostLine added = *line;
  added.detail = "Prompt from the 3D render · " + line->detail;
  added.lowUSD = line->lowUSD + 0.8 * price;
  added.highUSD = line->highUSD + 1.5 * price;
  estimate.lines.push_back(std::move(added));
  return estimate;
}

NativeCostEstimate estimateStageKeyframes(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, const std::string& model,
                                          const std::string& quality) {
  const std::size_t count = takeIDs.size();
  NativeCostEstimate estimate =
      estimateImages(engine, chapterID,
                     "Keyframes from 3D scenes for " + std::to_string(count) + " take" + (count == 1 ? "" : "s"),
                     static_cast<long long>(count), model, quality);
  const auto line = writingLine(engine, chapterID, takeIDs);
  if (!line) return estimate;
  const double pictures = static_cast<double>(count) * picturePrice(engine, chapterID);
  NativeCostLine added = *line;
  added.detail = "Prompts from the 3D scenes · " + line->detail;
  added.lowUSD = line->lowUSD + 0.8 * pictures;
  added.highUSD = 1.3 * line->highUSD + 1.5 * pictures;
  estimate.lines.push_back(std::move(added));
  return estimate;
}

}  // namespace vb

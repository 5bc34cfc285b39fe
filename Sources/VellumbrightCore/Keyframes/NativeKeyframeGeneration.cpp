#include "VellumbrightCore/Keyframes/NativeKeyframeGeneration.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeImageFallback.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using fields::isTrue;
using fields::text;

std::optional<std::string> keyOf(const NativeKeyframeGeneration::Services& services, const std::string& provider) {
  return NativePG13::savedKey(services.credentials, provider);
}

void report(const NativeImageCalls::Progress& progress, const std::string& text) {
  if (progress) progress(text);
}

// Loads the pictures of references named by file, each from one open handle and at most one
// byte past the limit, so a file that grows while it is read cannot slip through.
Document submittedReferences(const std::vector<NativeKeyframes::Reference>& refs) {
  Document list = Document::array();
  std::int64_t input = 0;
  for (const auto& ref : refs) {
    list.push_back({{"input", ++input},
                    {"id", ref.id ? Document(*ref.id) : Document()},
                    {"kind", ref.kind},
                    {"name", ref.name},
                    {"file", ref.file ? Document(*ref.file) : Document()},
                    {"mime", ref.mime},
                    {"description", ref.description}});
  }
  return list;
}

}  // namespace

void NativeKeyframeGeneration::loadReferenceBytes(NativeEngine& engine, const std::string& chapterID, std::vector<NativeKeyframes::Reference>& refs) {
  for (auto& ref : refs) {
    if (ref.bytes || !ref.file) continue;
    const std::filesystem::path file = mediaURL(engine, chapterID, *ref.file);
    std::string bytes = keyframeFiles::readAtMost(file, NativeKeyframeGeneration::maxReferenceBytes + 1);
    if (bytes.size() > NativeKeyframeGeneration::maxReferenceBytes) throw NativeFailure("A reference image exceeds 20 MB.");
    const auto type = NativeKeyframes::imageType(bytes);
    if (!type) throw NativeFailure("Reference images must be valid PNG, JPEG or WebP files.");
    ref.mime = *type;
    ref.bytes = std::move(bytes);
  }
}

NativeKeyframeOutcome generateKeyframe(NativeEngine& engine, const std::string& chapterID, NativeKeyframeRequest request,
                                       const NativeKeyframeGeneration::Services& services) {
  const bool closing = request.slot == NativeKeyframeSlot::end;
  request.notes = platform::Text::graphemePrefix(request.notes, NativeKeyframeGeneration::maxNotes);
  NativeKeyframes::validate(request);

  const NativeImageModel primary = *NativeImageModel::named(request.model);
  const std::optional<std::string> primaryKey = keyOf(services, primary.provider);
  const std::optional<NativeImageModel> secondary =
      NativeImageFallback::standIn(primary, request.fallbackModel, services.credentials);
  if (!primaryKey && !secondary) NativeImageFallback::missingKey(primary, "Generating keyframes with " + primary.label);

  Document chapter;
  Document take;
  NativeKeyframes::Plan plan;
  std::optional<NativeKeyframes::Reference> supporting;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    chapter = load(engine, chapterID).project;
    const Document& shots = fields::listOf(chapter, "shots");
    const auto found = std::find_if(shots.begin(), shots.end(),
                                    [&](const Document& entry) { return text(entry, "id") == request.takeID; });
    if (found == shots.end()) throw NativeFailure("Take not found.");
    take = *found;
  }
  if (isTrue(take, "renderLocked")) throw NativeFailure("Unlock the take before generating a keyframe.");
  supporting = supportingReference(engine, chapterID, chapter, request.takeID, request.supporting, true);
  const auto opening = openingReference(engine, chapterID, chapter, request, true);
  plan = NativeKeyframes::plan(chapter, take, request, supporting, opening);
  NativeKeyframeGeneration::loadReferenceBytes(engine, chapterID, plan.refs);

  const std::string jobID = NativeImageJobs::createKeyframeJob(engine, chapterID, take, request.slot, primary.id);
  NativeKeyframeRun run;
  try {
    std::string prompt = plan.prompt;
    const auto stagePicture = std::find_if(plan.refs.begin(), plan.refs.end(),
                                           [](const NativeKeyframes::Reference& ref) { return ref.kind == "supporting"; });
    if (request.writeStagePrompt && !request.prompt && request.stageLegend && stagePicture != plan.refs.end() &&
        stagePicture->bytes) {
      report(services.progress, "Writing the image prompt from the 3D scene\u2026");
      const Document& frames = fields::listOf(chapter, "keyframes");
      const bool portrait = stageAspect(NativeKeyframes::selectedFrame(take, frames)) == "9:16";
      prompt = services.stagePrompt(
          {chapter, take, plan.refs, *stagePicture->bytes, *request.stageLegend, request.notes, portrait, closing,
           services.credentials, services.send});
    }

    run.jobID = jobID;
    run.takeNumber = static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
    run.prompt = prompt;
    run.pg13 = request.pg13;
    run.textModel = platform::Text::trimmed(request.textModel);
    run.references = plan.refs;
    run.canvas = {1536, 1024};
    run.scriptSettings = Document::object();
    for (const char* key : {"ollamaUrl", "ollamaModel", "ollamaContext"}) {
      if (chapter.is_object() && chapter.contains(key)) run.scriptSettings[key] = chapter[key];
    }

    NativeImageFallback::Render drawn =
        NativeImageFallback::render(engine, run, primary, request.quality, primaryKey, secondary,
                                    request.fallbackQuality, services.credentials, services.send, services.progress,
                                    services.image, services.pg13);

    report(services.progress, "Saving keyframe\u2026");
    const std::string file = keyframeFiles::write(engine, chapterID, "png", drawn.result.png);
    updateKeyframeJob(engine, jobID, NativeImageJobs::resultSaved, "Image saved locally; publishing the keyframe.",
                      Document{{"file", file}, {"prompt", drawn.result.prompt}});

    Document version{{"id", keyframeFiles::newID(engine)},
                     {"shotId", request.takeID},
                     {"file", file},
                     {"mime", "image/png"},
                     {"prompt", drawn.result.prompt},
                     {"notes", request.notes},
                     {"model", drawn.used.id},
                     {"quality", drawn.quality},
                     {"pg13", run.pg13},
                     {"supportingImageName", supporting ? Document(supporting->name) : Document()},
                     {"fromStage", supporting.has_value() && request.stageLegend.has_value()},
                     {"submittedReferences", submittedReferences(drawn.result.submitted)}};
    if (const auto* other = request.supporting ? request.supporting->asKeyframe() : nullptr) {
      version["supportingKeyframeId"] = other->id;
    }
    if (closing) version["position"] = "end";
    if (request.directionLed) version["directionLed"] = true;
    if (request.subjects) {
      version["subjects"] = {{"characters", request.subjects->characters}, {"objects", request.subjects->objects}};
    }
    if (drawn.fallback) {
      version["requestedModel"] = primary.id;
      version["imageFallback"] = *drawn.fallback;
    }
    if (run.safetyRetry) version["safetyRetry"] = *run.safetyRetry;
    if (run.adaptation) version["pg13Adaptation"] = *run.adaptation;
    const std::string versionID = version["id"];

    bool selected = false;
    keyframeFiles::mutateTake(engine, chapterID, request.takeID, [&](Document& document, Document& entry) {
      selected = false;
      version["createdAt"] = platform::Clock::iso8601(engine.now());
      if (!document.contains("keyframes") || !document["keyframes"].is_array()) document["keyframes"] = Document::array();
      if (!document.contains("nativeArchiveFiles") || !document["nativeArchiveFiles"].is_array()) {
        document["nativeArchiveFiles"] = Document::array();
      }
      const bool locked = isTrue(entry, "keyframeLocked") || isTrue(entry, "renderLocked");
      bool free = false;
      if (!closing) {
        const Document* current = NativeKeyframes::selectedFrame(entry, document["keyframes"]);
        free = current == nullptr;
        if (current && !entry.contains("keyframeId")) {
          entry["keyframeId"] = text(*current, "id") ? Document(*text(*current, "id")) : Document();
        } else if (!current && !request.autoSelect) {
          entry["keyframeId"] = nullptr;
        }
      } else {
        pinOpening(entry, document["keyframes"]);
        free = !text(entry, "endKeyframeId").has_value();
      }
      document["keyframes"].push_back(version);
      document["nativeArchiveFiles"].push_back(file);
      if (request.autoSelect && free && !locked) {
        if (closing) {
          selectEnd(document, entry, versionID);
        } else {
          select(document, entry, versionID);
        }
        selected = true;
      }
    });
    updateKeyframeJob(engine, jobID, NativeImageJobs::completed,
                      selected ? "Keyframe saved and selected. Source take text was not changed."
                               : "Keyframe saved as a new version. Choose Use Keyframe to select it.");
    return {versionID, selected, drawn.used.id, drawn.used.id != primary.id, run.safetyRetry.has_value()};
  } catch (...) {
    NativeImageJobs::finish(engine, jobID, run.uncertain, describeFailure(std::current_exception(), "The keyframe could not be made."));
    throw;
  }
}

}  // namespace vb

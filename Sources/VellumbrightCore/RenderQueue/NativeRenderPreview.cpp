#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

namespace vb {

namespace {

constexpr std::size_t promptLimit = 40'000;

// Pictures of one preview call: every file is looked up in the chapter's one media folder.
class Pictures {
 public:
  Pictures(NativeEngine& engine, const std::string& chapterID) : engine_(engine), media_(engine, chapterID) {}

  // A stored picture record: its id, else its file name, else a fresh UUID.
  NativeRenderImage record(const Document& record) const {
    std::string id;
    if (auto text = fields::text(record, "id")) id = *text;
    else if (auto file = fields::text(record, "file")) id = *file;
    else id = engine_.uuid();
    return NativeRenderImage(std::move(id), fields::text(record, "kind").value_or(""),
                             fields::text(record, "name").value_or(""), file(record));
  }

  // The take's keyframe at `position` (from 1) among its own, named after where it came from.
  NativeRenderImage keyframe(const Document& record, std::size_t position) const {
    std::string source = "uploaded";
    if (auto model = fields::text(record, "model")) source = *model;
    else if (fields::member(record, "storyboardId")) source = "storyboard";
    return NativeRenderImage(fields::text(record, "id").value_or(""), "keyframe",
                             "Keyframe " + std::to_string(position) + " \u00b7 " + source, file(record));
  }

 private:
  std::optional<std::filesystem::path> file(const Document& record) const {
    const std::string* name = fields::textRef(record, "file");
    if (!name) return std::nullopt;
    // The same sheets and keyframes recur across takes and in their plans: each is looked up once.
    auto found = resolved_.find(*name);
    if (found == resolved_.end()) found = resolved_.emplace(*name, media_.urlIfSafe(*name)).first;
    return found->second;
  }

  NativeEngine& engine_;
  ChapterMedia media_;
  mutable std::unordered_map<std::string, std::optional<std::filesystem::path>> resolved_;
};

std::optional<std::string> idOf(const std::optional<Document>& record) {
  return record ? fields::text(*record, "id") : std::nullopt;
}

std::string failureText(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const NativeFailure*>(&error)) return failure->message;
  return error.what();
}

// The take's linked characters and objects that have a picture, each reference once.
std::vector<NativeRenderImage> subjectsOf(const Document& chapter, const Document& take, const Pictures& pictures) {
  std::vector<NativeRenderImage> subjects;
  std::vector<std::optional<std::string>> kept;
  for (const NativeKeyframes::TakeSubject& subject : NativeKeyframes::takeSubjects(chapter, take, true)) {
    if (!subject.ref) continue;
    const Document& ref = *subject.ref;
    if (!fields::textRef(ref, "file") || !(fields::textIs(ref, "kind", "character") || fields::textIs(ref, "kind", "object")))
      continue;
    std::optional<std::string> id = fields::text(ref, "id");
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(std::move(id));
    subjects.push_back(pictures.record(ref));
  }
  return subjects;
}

NativeRenderPreview previewOf(const Document& chapter, const Document& take, std::int64_t position,
                              const NativeRenderItem& item, const NativeRenderOptions& options,
                              const NativeRenderPlanner::ChapterIndex& index, const std::vector<NativeRenderImage>& styles,
                              bool keyframesListed, const Pictures& pictures) {
  NativeRenderPreview preview;
  preview.takeID = item.takeID;
  preview.number = fields::integral(take, "number").value_or(0);
  preview.title = fields::text(take, "title").value_or("");
  preview.mode = fields::text(take, "mode").value_or("");
  preview.duration = fields::number(take, "end").value_or(0) - fields::number(take, "start").value_or(0);
  preview.audioAllowed = !fields::textIs(take, "mode", "VOICE_OVER");
  preview.savedPrompt = fields::text(take, "videoPrompt");
  preview.styles = styles;

  if (keyframesListed) {
    const auto& frames = index.keyframes(item.takeID);
    for (std::size_t i = 0; i < frames.size(); ++i) preview.keyframes.push_back(pictures.keyframe(*frames[i], i + 1));
  }
  preview.subjects = subjectsOf(chapter, take, pictures);
  if (item.subjectReferenceIDs) {
    preview.selectedSubjectIDs = *item.subjectReferenceIDs;
  } else {
    for (const NativeRenderImage& subject : preview.subjects) preview.selectedSubjectIDs.push_back(subject.id());
  }
  if (options.includeStyleReferences == true) {
    for (const Document& style : NativeRenderPlanner::takeStyles(chapter, NativeRenderPlanner::styleIDs(take, item)))
      if (auto id = fields::text(style, "id")) preview.selectedStyleIDs.push_back(*id);
  }

  std::optional<Document> opening, closing;
  try {
    opening = NativeRenderPlanner::selectedKeyframe(chapter, take, item, &index);
  } catch (const std::exception&) {
    // A keyframe the request cannot have shows as none; the plan below says why.
  }
  try {
    closing = NativeRenderPlanner::closingKeyframe(chapter, take, item, &index);
  } catch (const std::exception&) {
  }
  preview.frameMode = NativeScenes::mode(chapter, position, &index.sceneIDs());
  preview.chained = NativeScenes::chained(chapter, position, &index.sceneIDs());

  const auto picture = [&](const Document& plan, const char* key) -> std::optional<NativeRenderImage> {
    const Document* record = fields::member(plan, key);
    if (!record || !record->is_object()) return std::nullopt;
    return pictures.record(*record);
  };
  try {
    const Document plan = NativeRenderPlanner::plan(chapter, take, item, options, &index);
    preview.workflow = fields::text(plan, "workflow");
    preview.prompt = fields::text(plan, "prompt");
    preview.suggestedPrompt = fields::text(plan, "suggestedPrompt");
    for (const Document& reference : fields::listOf(plan, "references"))
      if (reference.is_object()) preview.references.push_back(pictures.record(reference));
    preview.keyframe = picture(plan, "keyframe");
    for (const Document& omitted : fields::listOf(plan, "omittedReferences"))
      if (auto name = fields::text(omitted, "name")) preview.omitted.push_back(*name);
    preview.styleNote = fields::text(plan, "styleNote").value_or("");
    preview.useAudio = fields::isTrue(plan, "useAudio");
    preview.endKeyframe = picture(plan, "endKeyframe");
  } catch (const std::exception& error) {
    preview.error = failureText(error);
    Document unsaved = take;
    if (unsaved.is_object()) unsaved.erase("videoPrompt");
    NativeRenderItem unprompted = item;
    unprompted.prompt.reset();
    try {
      preview.suggestedPrompt = fields::text(NativeRenderPlanner::plan(chapter, unsaved, unprompted, options, &index), "prompt");
    } catch (const std::exception&) {
      // Without a prompt of its own the take is still refused: nothing to suggest.
    }
    preview.prompt = item.prompt ? item.prompt : preview.savedPrompt;
    preview.useAudio = item.useAudio.value_or(true) && !NativeRenderPlanner::isSilentRender(take, item);
    if (closing) preview.endKeyframe = pictures.record(*closing);
  }

  if (item.includeKeyframe) preview.keyframeID = idOf(opening);
  if (item.includeEndKeyframe != false) preview.endKeyframeID = idOf(closing);
  return preview;
}

}  // namespace

std::vector<NativeRenderPreview> renderPreview(NativeEngine& engine, const std::string& chapterID,
                                               const std::vector<NativeRenderItem>& items,
                                               const NativeRenderOptions& options) {
  auto guard = engine.serialise();
  // The chapter is read once for the whole review, the stage previews' choice included.
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& chapter = loaded.project;
  const std::vector<NativeRenderItem> requests = withStageVideos(engine, chapterID, items, options, &chapter);
  const NativeRenderPlanner::ChapterIndex index(chapter);
  const Document& shots = fields::objectsOf(chapter, "shots");
  const bool keyframesListed = fields::isEntryList(fields::member(chapter, "keyframes"));
  const Pictures pictures(engine, chapterID);
  std::vector<NativeRenderImage> styles;
  for (const Document& style : NativeRenderPlanner::takeStyles(chapter, std::nullopt)) styles.push_back(pictures.record(style));

  std::vector<NativeRenderPreview> previews;
  previews.reserve(requests.size());
  for (const NativeRenderItem& item : requests) {
    const std::optional<std::int64_t> position = shots.empty() ? std::nullopt : index.position(item.takeID);
    if (!position) continue;
    previews.push_back(previewOf(chapter, shots[static_cast<std::size_t>(*position)], *position, item, options, index,
                                 styles, keyframesListed, pictures));
  }
  return previews;
}

void saveTakePrompt(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::string& prompt) {
  auto guard = engine.serialise();
  engine.heartbeat();
  if (platform::Text::trimmed(prompt).empty() || platform::Text::graphemeCount(prompt) > promptLimit)
    throw NativeFailure("Provide a render prompt up to 40,000 characters.");
  LoadedChapter loaded = load(engine, chapterID);
  Document* found = nullptr;
  if (Document* shots = loaded.project.is_object() && loaded.project.contains("shots") ? &loaded.project["shots"] : nullptr;
      shots && shots->is_array()) {
    for (Document& take : *shots)
      if (fields::textIs(take, "id", takeID)) {
        found = &take;
        break;
      }
  }
  if (!found) throw NativeFailure("Take not found.");
  if (fields::isTrue(*found, "renderLocked")) throw NativeFailure("Unlock the take before saving its prompt.");
  (*found)["videoPrompt"] = prompt;
  (*found)["reviewed"] = false;
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

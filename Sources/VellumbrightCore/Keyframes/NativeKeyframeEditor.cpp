/*
 * Reads a chapter and gathers what editing one take's keyframes needs. `keyframeEditor` collects
 * the take's versions, the subject catalogue, images other takes can lend, links to neighbouring
 * takes and the current selections. `supportingReference` and `openingReference` turn a request's
 * extra images into references, with or without their bytes. `keyframePrompt` uses both without
 * bytes and runs the planner to show the prompt and its numbered inputs. The two entry points that
 * load a chapter take the engine's lock first, while the reference functions work on a chapter the
 * caller has already loaded.
 */
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using fields::text;

const char* const supportingFileRefused = "Supporting image must be a PNG, JPEG or WebP up to 10 MB.";
const char* const supportingKeyframeRefused = "Supporting keyframe must be a PNG, JPEG or WebP up to 10 MB.";
// Shared by several cases: the version is gone, its take is gone, it belongs to the take being
// edited, or it has no file name.
const char* const otherTakeOnly = "Choose a keyframe from another take in this chapter.";

using fields::listOf;

std::int64_t numberOf(const Document& take) {
  return static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
}

std::optional<std::string> idOf(const Document* frame) { return frame ? text(*frame, "id") : std::nullopt; }

// The first take whose "id" is `takeID`, with its position.
std::optional<std::size_t> takeIndex(const Document& shots, const std::string& takeID) {
  for (std::size_t index = 0; index < shots.size(); ++index) {
    // An entry without a text "id" is an empty optional and equals no string, so it does not match
    // even an empty `takeID`.
    if (text(shots[index], "id") == takeID) return index;
  }
  return std::nullopt;
}

// Gives nothing for a missing frame, for a frame without a file name, and for a name that
// `urlIfSafe` turns down. Callers treat all three as having no picture.
std::optional<std::filesystem::path> fileOf(const ChapterMedia& media, const Document* frame) {
  if (!frame) return std::nullopt;
  const auto name = text(*frame, "file");
  return name ? media.urlIfSafe(*name) : std::nullopt;
}

}  // namespace

NativeKeyframeEditorState keyframeEditor(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  // Taken before the load and held until the function returns, so the chapter and the media
  // look-ups belong to one locked stretch. `chapter`, `shots` and `takeEntry` below refer into
  // `loaded`, which has to live as long.
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& chapter = loaded.project;
  const Document& shots = listOf(chapter, "shots");
  const auto found = takeIndex(shots, takeID);
  if (!found) throw NativeFailure("Take not found.");
  const std::size_t index = *found;
  const Document& takeEntry = shots[index];
  const ChapterMedia media(engine, chapterID);
  auto resolve = [&](const std::string& name) { return media.urlIfSafe(name); };

  NativeKeyframeEditorState state;
  state.take = takeEntry.get<Take>();

  // Every take's versions, once, so each take's slots are found among its own versions only.
  const Document& keyframes = listOf(chapter, "keyframes");
  std::unordered_map<std::string, Document> versionsOf;
  for (const Document& frame : keyframes) {
    if (!frame.is_object()) continue;
    // Frames without a text "shotId" are grouped under the empty string. `versionsFor` returns the
    // empty list for a take without an id, so such a take does not pick them up.
    Document& group = versionsOf[text(frame, "shotId").value_or("")];
    if (group.is_null()) group = Document::array();
    group.push_back(frame);
  }
  // Static, because `versionsFor` returns a reference to it that is used after the call ends.
  static const Document none = Document::array();
  // The explicit reference return type matters: frame pointers found in a group are used after
  // this call, and a copied group could leave them dangling.
  auto versionsFor = [&](const Document& take) -> const Document& {
    const auto id = text(take, "id");
    if (!id) return none;
    auto group = versionsOf.find(*id);
    return group == versionsOf.end() ? none : group->second;
  };

  const Document& own = versionsFor(takeEntry);
  for (const Document& frame : own) state.versions.push_back(NativeKeyframeVersion::from(frame, resolve));

  const Document& references = listOf(chapter, "references");
  std::vector<std::string> catalogKeys;
  for (const char* kind : {"character", "object"}) {
    for (const Document& subject : listOf(chapter, kind == std::string("character") ? "characters" : "objects")) {
      NativeSubjectOption option(kind, text(subject, "name").value_or(""), text(subject, "description").value_or(""));
      // Names are compared by this key on both sides, while the option keeps the name as the
      // chapter spells it.
      const std::string key = NativeKeyframes::name(option.name);
      for (const Document& entry : references) {
        // The text tests come first because `value` throws on anything but an object, and an entry
        // that passed them is one.
        if (text(entry, "kind") != kind || !text(entry, "file") || NativeKeyframes::name(entry.value("name", Document())) != key) {
          continue;
        }
        option.thumbnail = media.urlIfSafe(*text(entry, "file"));
        // The first matching reference decides, even if its file yields no thumbnail.
        break;
      }
      // Pushed together with the option, so the same position in both lists means the same
      // subject. The linking loop further down relies on this.
      catalogKeys.push_back(key);
      state.catalog.push_back(std::move(option));
    }
  }

  const auto sceneIDs = NativeScenes::sceneIDs(chapter);
  for (std::size_t other = 0; other < shots.size(); ++other) {
    const Document& take = shots[other];
    const auto id = text(take, "id");
    // The take is excluded by position and by id, so a later entry repeating its id is not offered
    // as another take. Takes without an id are passed over as well.
    if (other == index || !id || *id == takeID) continue;
    const Document& versions = versionsFor(take);
    auto offer = [&](const Document* frame, bool closing) {
      if (!frame) return;
      const auto frameID = text(*frame, "id");
      auto file = fileOf(media, frame);
      // A candidate must have an id to be chosen by and a file to show. Without either it is
      // silently left out.
      if (!frameID || !file) return;
      // A take without a title is offered as "Take"; one whose title is not text can't be read.
      const fields::Record record(take, "take");
      state.supportingCandidates.push_back(
          {*frameID, numberOf(take), record.optionalText("title").value_or("Take"), *file, closing});
    };
    offer(NativeKeyframes::selectedFrame(take, versions), false);
    // A take in first-and-last mode can contribute two candidates, its opening and its closing
    // frame. Takes in other modes contribute at most one.
    if (NativeScenes::mode(chapter, static_cast<std::int64_t>(other), &sceneIDs) == NativeFrameMode::firstLast) {
      offer(NativeScenes::endFrame(take, versions), true);
    }
  }
  NativeSupportingCandidate::sort(state.supportingCandidates);

  const auto position = static_cast<std::int64_t>(index);
  // The link at a position joins a take to the one before it. For index 2 this asks about position
  // 2 and reads take 1, and the next check asks about position 3. The bounds tests come first and
  // keep both neighbours inside the list.
  if (index > 0 && NativeScenes::chained(chapter, position, &sceneIDs)) {
    const Document& previous = shots[index - 1];
    const Document* closing = NativeScenes::endFrame(previous, versionsFor(previous));
    // Set even when the previous take has no closing frame yet. The id and file are then empty,
    // but the link itself is still reported.
    state.chainedFrom = NativeChainedFrame{text(previous, "id").value_or(""), numberOf(previous), idOf(closing),
                                           fileOf(media, closing)};
  }
  if (index + 1 < shots.size() && NativeScenes::chained(chapter, position + 1, &sceneIDs)) {
    // A following take without a whole number leaves `chainsInto` unset, although the two takes
    // are chained.
    if (auto number = fields::wholeNumber(shots[index + 1], "number")) state.chainsInto = static_cast<std::int64_t>(*number);
  }

  state.selectedID = idOf(NativeKeyframes::selectedFrame(takeEntry, own));
  state.endSelectedID = idOf(NativeScenes::endFrame(takeEntry, own));
  state.frameMode = NativeScenes::mode(chapter, position, &sceneIDs);
  state.keyframeLocked = fields::isTrue(takeEntry, "keyframeLocked");

  // Linked names are spelled as the catalogue spells them; subjects it lacks are left out.
  for (const NativeKeyframes::TakeSubject& subject : NativeKeyframes::takeSubjects(chapter, takeEntry, true)) {
    const std::string key = NativeKeyframes::name(subject.name);
    for (std::size_t at = 0; at < state.catalog.size(); ++at) {
      // Kind and key must both match, so a character and an object that share a name stay
      // separate. The first match ends the search, so a name repeated in the catalogue is linked
      // once.
      if (state.catalog[at].kind != subject.kind || catalogKeys[at] != key) continue;
      (subject.kind == "character" ? state.linked.characters : state.linked.objects).push_back(state.catalog[at].name);
      break;
    }
  }

  state.styles = NativeStyleReference::styles(references, resolve);
  return state;
}

// Resolves the chosen supporting image, which is either a file on disk or a keyframe version of
// another take. With `loadBytes` false the type comes from the stored record or the file name.
// With it true the type is taken from the image data, and unrecognised data is refused. No choice
// gives no reference.
std::optional<NativeKeyframes::Reference> supportingReference(NativeEngine& engine, const std::string& chapterID,
                                                              const Document& project, const std::string& takeID,
                                                              const std::optional<NativeSupportingImage>& supporting,
                                                              bool loadBytes) {
  if (!supporting) return std::nullopt;
  NativeKeyframes::Reference reference;
  reference.kind = "supporting";

  if (const auto* file = supporting->asFile()) {
    std::error_code error;
    // The overload with an error code reports a missing file through `error` and does not throw,
    // so it gets the same message as an empty or oversized one. This test runs without `loadBytes`
    // too, so a preview also refuses such a file.
    const auto size = std::filesystem::file_size(file->location, error);
    if (error || size < 1 || size > static_cast<std::uintmax_t>(keyframeFiles::maxBytes)) {
      throw NativeFailure(supportingFileRefused);
    }
    reference.mime = NativeKeyframes::mime(file->location.string());
    if (loadBytes) {
      auto bytes = keyframeFiles::readLimited(file->location);
      // The size test above does not settle the matter, because the file can change or vanish
      // before it is read.
      if (!bytes) throw NativeFailure(supportingFileRefused);
      auto type = NativeKeyframes::imageType(*bytes);
      if (!type) throw NativeFailure(supportingFileRefused);
      // What the data shows replaces the guess from the name: a JPEG saved as "a.png" goes on as a
      // JPEG.
      reference.mime = *type;
      reference.bytes = std::move(*bytes);
    }
    reference.name = file->location.filename().string();
    return reference;
  }

  // Relies on a supporting image being a file or a keyframe. A third kind would need its own
  // branch before this line.
  const std::string& wanted = supporting->asKeyframe()->id;
  const Document& keyframes = listOf(project, "keyframes");
  auto version = std::find_if(keyframes.begin(), keyframes.end(),
                              [&](const Document& frame) { return frame.is_object() && text(frame, "id") == wanted; });
  if (version == keyframes.end()) throw NativeFailure(otherTakeOnly);
  const auto owner = text(*version, "shotId");
  const auto name = text(*version, "file");
  const Document& shots = listOf(project, "shots");
  const auto ownerIndex = owner ? takeIndex(shots, *owner) : std::nullopt;
  // `owner` is tested before it is dereferenced, so the order of these conditions matters. The
  // owning take must still be in the chapter, since its number is used in the name below.
  if (!owner || *owner == takeID || !ownerIndex || !name) throw NativeFailure(otherTakeOnly);

  const std::filesystem::path location = mediaURL(engine, chapterID, *name);
  reference.mime = text(*version, "mime").value_or(NativeKeyframes::mime(*name));
  if (loadBytes) {
    // Reads one byte past the limit, so an oversized file is recognised by its length without
    // being read in full. A file of exactly the limit still passes.
    std::string bytes = keyframeFiles::readAtMost(location, static_cast<std::size_t>(keyframeFiles::maxBytes) + 1);
    auto type = NativeKeyframes::imageType(bytes);
    if (bytes.size() > static_cast<std::size_t>(keyframeFiles::maxBytes) || !type) {
      throw NativeFailure(supportingKeyframeRefused);
    }
    reference.mime = *type;
    reference.bytes = std::move(bytes);
  }
  // Gives, for example, "Take 3 - frame.png", with 0 when the take has no whole number.
  reference.name = "Take " + std::to_string(numberOf(shots[*ownerIndex])) + " - " + *name;
  return reference;
}

// Finds the opening frame that a closing keyframe is drawn from. Any other slot gives nothing. An
// opening version named in the request must still exist, otherwise this throws, whereas without a
// named one a take that has no opening frame simply gives no reference.
std::optional<NativeKeyframes::Reference> openingReference(NativeEngine& engine, const std::string& chapterID,
                                                           const Document& project, const NativeKeyframeRequest& request,
                                                           bool loadBytes) {
  if (request.slot != NativeKeyframeSlot::end) return std::nullopt;
  const Document& shots = listOf(project, "shots");
  const auto index = takeIndex(shots, request.takeID);
  if (!index) return std::nullopt;

  const Document* version = nullptr;
  if (request.openingKeyframeID) {
    for (const Document& frame : listOf(project, "keyframes")) {
      if (frame.is_object() && text(frame, "id") == *request.openingKeyframeID) {
        version = &frame;
        break;
      }
    }
    if (!version) throw NativeFailure("The opening keyframe for this closing frame is no longer in the chapter.");
  } else {
    // Looked up by position in the chapter, not by id, which is why the take's index is needed
    // here.
    version = NativeScenes::openingFrame(project, static_cast<std::int64_t>(*index));
    if (!version) return std::nullopt;
  }
  const auto name = text(*version, "file");
  if (!name) return std::nullopt;

  NativeKeyframes::Reference reference;
  reference.kind = "opening";
  reference.name = "Opening frame";
  reference.id = text(*version, "id");
  reference.file = *name;
  reference.mime = text(*version, "mime").value_or(NativeKeyframes::mime(*name));
  if (loadBytes) {
    const std::filesystem::path location = mediaURL(engine, chapterID, *name);
    // There is no size cap here, unlike for supporting images. The content must still be a
    // recognised image type.
    std::string bytes = keyframeFiles::readAtMost(location, std::numeric_limits<std::size_t>::max());
    auto type = NativeKeyframes::imageType(bytes);
    if (!type) throw NativeFailure("The take\u2019s opening keyframe must be a PNG, JPEG or WebP image.");
    reference.mime = *type;
    reference.bytes = std::move(bytes);
  }
  return reference;
}

NativeKeyframePromptPreview keyframePrompt(NativeEngine& engine, const std::string& chapterID,
                                           const NativeKeyframeRequest& request) {
  // Runs before the lock and the load, so an invalid request fails without touching the chapter.
  NativeKeyframes::validate(request);
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& shots = listOf(loaded.project, "shots");
  const auto index = takeIndex(shots, request.takeID);
  if (!index) throw NativeFailure("Take not found.");

  // The last argument leaves image bytes unread, here and for the opening frame, because the
  // preview shows just the kinds and names of the inputs.
  const auto supporting = supportingReference(engine, chapterID, loaded.project, request.takeID, request.supporting, false);
  // The preview shows what planning writes, never a prompt already typed into the request.
  NativeKeyframeRequest planned = request;
  planned.prompt.reset();
  const auto opening = openingReference(engine, chapterID, loaded.project, request, false);
  const NativeKeyframes::Plan plan = NativeKeyframes::plan(loaded.project, shots[*index], planned, supporting, opening);

  NativeKeyframePromptPreview preview;
  preview.prompt = plan.prompt;
  for (std::size_t at = 0; at < plan.refs.size(); ++at) {
    // Inputs are numbered from 1 in the plan's order, so the reference at index 0 is shown as 1.
    preview.inputs.push_back({static_cast<std::int64_t>(at) + 1, plan.refs[at].kind, plan.refs[at].name});
  }
  return preview;
}

}  // namespace vb

#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using platform::Regex;
using ReferencePlan = NativeRenderPlanner::ReferencePlan;

// ---- reading records ----

// Two texts compared as optional values: two missing ones are equal.
bool sameText(const std::string* a, const std::string* b) { return a && b ? *a == *b : a == b; }

// The take's "number" as a whole number; 0 when it has none.
long long takeNumber(const Document& take) {
  if (!take.is_object()) return 0;
  auto found = take.find("number");
  if (found == take.end()) return 0;
  if (found->is_number_integer()) return found->get<long long>();
  if (found->is_number_float()) {
    const double real = found->get<double>();
    if (real == static_cast<double>(static_cast<long long>(real))) return static_cast<long long>(real);
  }
  return 0;
}

// The first entry of the chapter's "shots" with the take's id (two missing ids are equal).
std::optional<std::int64_t> takePosition(const Document& chapter, const Document& take) {
  const std::string* id = fields::textRef(take, "id");
  const Document& shots = fields::listOf(chapter, "shots");
  for (std::size_t index = 0; index < shots.size(); ++index) {
    if (sameText(fields::textRef(shots[index], "id"), id)) return static_cast<std::int64_t>(index);
  }
  return std::nullopt;
}

}  // namespace

struct NativeRenderPlanner::ChapterIndex::Data {
  const Document* chapter = nullptr;
  std::unordered_map<std::string, std::int64_t> positions;  // the first take of each id
  std::optional<std::int64_t> firstWithoutID;
  NativeScenes::SceneIDs sceneIDs;
  // Keyframe records by the take they belong to ("shotId"), in chapter order.
  std::unordered_map<std::string, std::vector<const Document*>> frames;
  std::vector<const Document*> framesWithoutTake;

  std::optional<std::int64_t> position(const std::string* takeID) const {
    if (!takeID) return firstWithoutID;
    auto found = positions.find(*takeID);
    return found == positions.end() ? std::nullopt : std::optional(found->second);
  }
  const std::vector<const Document*>& framesOf(const std::string* takeID) const {
    static const std::vector<const Document*> none;
    if (!takeID) return framesWithoutTake;
    auto found = frames.find(*takeID);
    return found == frames.end() ? none : found->second;
  }
};

NativeRenderPlanner::ChapterIndex::ChapterIndex(const Document& chapter) {
  auto data = std::make_shared<Data>();
  data->chapter = &chapter;
  const Document& shots = fields::listOf(chapter, "shots");
  for (std::size_t index = 0; index < shots.size(); ++index) {
    const auto position = static_cast<std::int64_t>(index);
    if (const std::string* id = fields::textRef(shots[index], "id")) data->positions.emplace(*id, position);
    else if (!data->firstWithoutID) data->firstWithoutID = position;
  }
  data->sceneIDs = NativeScenes::sceneIDs(chapter);
  for (const Document& frame : fields::listOf(chapter, "keyframes")) {
    if (!frame.is_object()) continue;
    if (const std::string* take = fields::textRef(frame, "shotId")) data->frames[*take].push_back(&frame);
    else data->framesWithoutTake.push_back(&frame);
  }
  data_ = std::move(data);
}

std::optional<std::int64_t> NativeRenderPlanner::ChapterIndex::position(const std::string& takeID) const {
  return data_->position(&takeID);
}

const std::vector<std::optional<std::string>>& NativeRenderPlanner::ChapterIndex::sceneIDs() const {
  return data_->sceneIDs;
}

const std::vector<const Document*>& NativeRenderPlanner::ChapterIndex::keyframes(const std::string& takeID) const {
  return data_->framesOf(&takeID);
}

namespace {

using ChapterData = NativeRenderPlanner::ChapterIndex::Data;

// Where a take sits in its chapter and the keyframe versions that can frame it, found once for
// both of its keyframes.
struct Placement {
  std::optional<std::int64_t> position;
  NativeScenes::SceneIDs ownSceneIDs;
  const NativeScenes::SceneIDs* sceneIDs = &ownSceneIDs;
  // The versions of the take and of the take before it (whose closing frame a chained take
  // opens on), in chapter order, so every first or last match stays the same.
  Document frames = Document::array();

  Placement(const Document& chapter, const Document& take, const NativeRenderPlanner::ChapterIndex* index) {
    const ChapterData* data = index && index->data().chapter == &chapter ? &index->data() : nullptr;
    const std::string* takeID = fields::textRef(take, "id");
    position = data ? data->position(takeID) : takePosition(chapter, take);
    const Document* previous = position && *position > 0 ? &fields::listOf(chapter, "shots")[*position - 1] : nullptr;
    const std::string* previousID = previous ? fields::textRef(*previous, "id") : nullptr;

    if (data) {
      std::vector<const Document*> chosen = data->framesOf(takeID);
      if (previous && !sameText(previousID, takeID)) {
        const auto& before = data->framesOf(previousID);
        std::vector<const Document*> merged;
        // Both lists point into the chapter's one keyframe list, so addresses follow chapter order.
        std::merge(chosen.begin(), chosen.end(), before.begin(), before.end(), std::back_inserter(merged),
                   std::less<const Document*>());
        chosen = std::move(merged);
      }
      for (const Document* frame : chosen) frames.push_back(*frame);
      if (position) sceneIDs = &data->sceneIDs;
      return;
    }
    for (const Document& frame : fields::listOf(chapter, "keyframes")) {
      if (!frame.is_object()) continue;
      const std::string* shotID = fields::textRef(frame, "shotId");
      if (sameText(shotID, takeID) || (previous && sameText(shotID, previousID))) frames.push_back(frame);
    }
    if (position) ownSceneIDs = NativeScenes::sceneIDs(chapter);
  }

  // The first version with that id that belongs to the take.
  const Document* takeKeyframe(const Document& take, const std::string& id) const {
    const std::string* takeID = fields::textRef(take, "id");
    for (const Document& frame : frames) {
      if (fields::textIs(frame, "id", id) && sameText(fields::textRef(frame, "shotId"), takeID)) return &frame;
    }
    return nullptr;
  }
};

std::optional<Document> openingKeyframe(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                        const Placement& placement) {
  if (!item.includeKeyframe) return std::nullopt;
  if (placement.position) {
    const Document* frame =
        NativeScenes::openingFrame(chapter, *placement.position, &placement.frames, placement.sceneIDs);
    if (!item.keyframeID) return frame ? std::optional(*frame) : std::nullopt;
    // The chained frame is another take's closing keyframe, and a valid choice here.
    if (frame && fields::textIs(*frame, "id", *item.keyframeID)) return *frame;
  } else if (!item.keyframeID) {
    const Document* frame = NativeKeyframes::selectedFrame(take, placement.frames);
    return frame ? std::optional(*frame) : std::nullopt;
  }
  const Document* frame = placement.takeKeyframe(take, *item.keyframeID);
  if (!frame) throw NativeFailure("Select a keyframe belonging to this take.");
  return *frame;
}

std::optional<Document> endKeyframe(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                    const Placement& placement) {
  if (item.includeEndKeyframe == false || !placement.position) return std::nullopt;
  if (NativeScenes::mode(chapter, *placement.position, placement.sceneIDs) != NativeFrameMode::firstLast)
    return std::nullopt;
  if (!item.endKeyframeID) {
    const Document* frame = NativeScenes::endFrame(take, placement.frames);
    return frame ? std::optional(*frame) : std::nullopt;
  }
  const Document* frame = placement.takeKeyframe(take, *item.endKeyframeID);
  if (!frame) throw NativeFailure("Select a closing keyframe belonging to this take.");
  return *frame;
}

bool hasKind(const std::vector<Document>& records, std::string_view kind) {
  return std::any_of(records.begin(), records.end(), [&](const Document& record) { return fields::textIs(record, "kind", kind); });
}

std::vector<Document> withoutKind(std::vector<Document> records, std::string_view kind) {
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const Document& record) { return fields::textIs(record, "kind", kind); }),
                records.end());
  return records;
}

std::vector<Document> concatenated(std::initializer_list<const std::vector<Document>*> lists) {
  std::vector<Document> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  return all;
}

// A copy of the opening keyframe under the plan's own kind and label.
Document relabelled(const Document& frame, const char* kind, const std::string& name) {
  Document copy = frame;
  copy["kind"] = kind;
  copy["name"] = name;
  return copy;
}

// The pictures kept under the limit of 9 (lists below 10 stay as they are), and the
// candidates that did not make it.
struct Kept {
  std::vector<Document> kept;
  std::vector<Document> omitted;
};

Kept keepWithinLimit(const std::vector<Document>& candidates) {
  Kept result;
  result.kept = candidates.size() < 10 ? candidates : NativeRenderPlanner::prioritized(candidates, 9);
  std::unordered_set<std::string> keptIDs;
  for (const Document& record : result.kept) keptIDs.insert(NativeRenderPlanner::identity(record));
  for (const Document& record : candidates) {
    if (!keptIDs.count(NativeRenderPlanner::identity(record))) result.omitted.push_back(record);
  }
  return result;
}


ReferencePlan plannedReferences(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                const NativeRenderOptions& options, bool preview,
                                const NativeRenderPlanner::ChapterIndex* index);

// ---- text ----

const Regex& silentPattern() {
  static const Regex pattern(
      R"(\bSILENT PICTURE RENDER\b|\bGenerate silent visual action\b|\bAll (?:visible )?(?:people|characters) (?:must )?remain silent\b|\bNo speech,?\s*(?:no )?lip[- ]sync\b)",
      Regex::caseInsensitive);
  return pattern;
}

const Regex& bindingLinePattern() {
  static const Regex pattern(
      R"(^<Picture\s+(\d+)> is (?:the PRIMARY SHOT AND BACKGROUND\.|the character(?:-sheet reference| sheet) for |the object sheet for |a (?:visual style reference only|style reference): )[^\n]*$)",
      Regex::multiline);
  return pattern;
}

const Regex& headerLinePattern() {
  static const Regex pattern(R"(^PICTURE BINDINGS:.*$)", Regex::multiline);
  return pattern;
}

const Regex& labelPattern() {
  static const Regex pattern(R"((?: for |reference(?: only)?: )(.+?)(?:\. |$))", Regex::multiline);
  return pattern;
}

const Regex& styleLinePattern() {
  static const Regex pattern(
      R"(<Picture\s+(\d+)> is (?:a visual style reference only|a style reference): ([^\n]+?)(?:\. Match its lighting|\. Use its visual treatment|\n|$))",
      Regex::multiline);
  return pattern;
}

const Regex& tagPattern() {
  static const Regex pattern(R"(<Picture\s+(\d+)>)");
  return pattern;
}

const Regex& whitespacePattern() {
  static const Regex pattern(R"(\s+)");
  return pattern;
}

const Regex& lineBreaksPattern() {
  static const Regex pattern(R"(\n{3,})");
  return pattern;
}

NativeRenderPlanner::Groups groupsOf(const Regex::Match& match) {
  NativeRenderPlanner::Groups groups;
  groups.reserve(match.groups.size() + 1);
  groups.emplace_back(match.text);
  groups.insert(groups.end(), match.groups.begin(), match.groups.end());
  return groups;
}

std::string pictureTag(std::size_t number) { return "<Picture " + std::to_string(number) + ">"; }

std::optional<long long> wholeNumber(const std::optional<std::string>& digits) {
  if (!digits) return std::nullopt;
  long long value = 0;
  const char* end = digits->data() + digits->size();
  auto [stop, error] = std::from_chars(digits->data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) { return platform::Text::trimmed(text); }

void removeAll(std::string& text, const std::string& sentence) {
  for (auto at = text.find(sentence); at != std::string::npos; at = text.find(sentence, at)) text.erase(at, sentence.size());
}

// ---- the seam ----

std::mutex plannerLock;
std::shared_ptr<const NativeRenderPlanner::Planner> installed;

std::shared_ptr<const NativeRenderPlanner::Planner> current() {
  std::lock_guard lock(plannerLock);
  return installed;
}

}  // namespace

NativeRenderPlanner::Planner NativeRenderPlanner::install(Planner planner) {
  auto next = std::make_shared<const Planner>(std::move(planner));
  std::lock_guard lock(plannerLock);
  Planner previous = installed ? *installed : Planner{};
  installed = std::move(next);
  return previous;
}

// ---- reference plan ----

NativeRenderPlanner::ReferencePlan NativeRenderPlanner::referencePlan(const Document& chapter, const Document& take,
                                                                      const NativeRenderItem& item,
                                                                      const NativeRenderOptions& options, bool preview,
                                                                      const ChapterIndex* index) {
  if (auto planner = current(); planner && planner->referencePlan)
    return planner->referencePlan(chapter, take, item, options, preview);
  return plannedReferences(chapter, take, item, options, preview, index);
}

namespace {

ReferencePlan plannedReferences(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                const NativeRenderOptions& options, bool preview,
                                const NativeRenderPlanner::ChapterIndex* index) {
  using Planner = NativeRenderPlanner;

  // The sheets of the take's subjects, speaker included; a sheet linked twice counts once.
  std::vector<Document> selectable;
  {
    std::vector<const std::string*> keptIDs;
    for (const NativeKeyframes::TakeSubject& subject : NativeKeyframes::takeSubjects(chapter, take, true)) {
      const Document* ref = subject.ref;
      if (!ref || !ref->is_object() || ref->empty() || !fields::textRef(*ref, "file")) continue;
      if (!fields::textIs(*ref, "kind", "character") && !fields::textIs(*ref, "kind", "object")) continue;
      const std::string* id = fields::textRef(*ref, "id");
      if (std::any_of(keptIDs.begin(), keptIDs.end(), [&](const std::string* kept) { return sameText(kept, id); }))
        continue;
      keptIDs.push_back(id);
      selectable.push_back(*ref);
    }
  }

  std::optional<std::set<std::string>> chosenIDs;
  if (item.subjectReferenceIDs) {
    chosenIDs.emplace();
    for (const std::string& id : *item.subjectReferenceIDs) {
      const bool linked = std::any_of(selectable.begin(), selectable.end(),
                                      [&](const Document& record) { return fields::textIs(record, "id", id); });
      if (!linked || !chosenIDs->insert(id).second)
        throw NativeFailure("Choose only linked character or object images for this take.");
    }
  }
  auto chosen = [&](const Document& record) { return !chosenIDs || chosenIDs->count(fields::text(record, "id").value_or("")); };

  std::size_t characters = 0;
  for (const Document& record : selectable)
    if (fields::textIs(record, "kind", "character") && chosen(record)) ++characters;

  if (item.styleReferenceIDs) {
    std::set<std::string> seen;
    for (const std::string& id : *item.styleReferenceIDs) {
      bool known = false;
      for (const Document& reference : fields::listOf(chapter, "references"))
        known = known || (fields::textIs(reference, "kind", "style") && fields::textIs(reference, "id", id));
      if (!known || !seen.insert(id).second) throw NativeFailure("Choose valid chapter style images.");
    }
  }
  const std::vector<Document> styles =
      options.includeStyleReferences == true ? Planner::takeStyles(chapter, Planner::styleIDs(take, item)) : std::vector<Document>{};

  const Placement placement(chapter, take, index);
  const std::optional<Document> opening = openingKeyframe(chapter, take, item, placement);
  const std::optional<Document> closing = opening ? endKeyframe(chapter, take, item, placement) : std::nullopt;

  const bool audio = !Planner::isSilentRender(take, item) && item.useAudio != false;
  const long long number = takeNumber(take);
  const bool unlimited = options.cloudModel == Planner::unlimitedModel;
  if (audio && !unlimited && characters > 6)
    throw NativeFailure("Take " + std::to_string(number) +
                        ": cast supports at most 6 character images. Deactivate extra characters before rendering.");

  // One picture per subject: the same person linked under two ids goes once, silently.
  std::vector<Document> subjects;
  {
    std::unordered_set<std::string> keys;
    for (const Document& record : selectable) {
      if (!chosen(record)) continue;
      if (fields::textIs(record, "kind", "object") && !options.includeObjects) continue;
      const std::string key = fields::text(record, "kind").value_or("") + ":" + NativeKeyframes::name(record.value("name", Document()));
      if (keys.insert(key).second) subjects.push_back(record);
    }
  }

  const std::string label = "Take " + std::to_string(number);
  std::vector<Document> primary;
  if (opening) primary.push_back(relabelled(*opening, "keyframe", label + " primary keyframe"));

  ReferencePlan plan;
  plan.selectable = std::move(selectable);

  if (item.stageVideo) {
    std::vector<Document> look;
    if (opening) look.push_back(relabelled(*opening, "stageLook", label + " keyframe"));
    plan.workflow = "stage";
    plan.candidates = concatenated({&subjects, &look});
    Kept kept = keepWithinLimit(plan.candidates);
    plan.refs = std::move(kept.kept);
    plan.omitted = std::move(kept.omitted);
    plan.audio = false;
    return plan;
  }

  if (unlimited) {
    plan.workflow = audio ? "cast" : "r2v";
    plan.refs = audio ? concatenated({&subjects, &styles}) : concatenated({&primary, &subjects, &styles});
    plan.frame = opening;
    if (!audio && opening) plan.primaryFrame = primary.front();
    plan.styles = styles;
    plan.candidates = plan.refs;
    plan.audio = audio;
    plan.closing = closing;
    if (closing) plan.opening = opening;
    return plan;
  }

  if (options.cloudModel && opening && closing) {
    // Opening and closing frames fix the shot; the cloud models take no further pictures with them.
    plan.workflow = audio ? "av" : "i2v";
    plan.frame = opening;
    plan.styles = styles;
    plan.candidates = concatenated({&primary, &subjects, &styles});
    plan.omitted = concatenated({&subjects, &styles});
    plan.audio = audio;
    plan.closing = closing;
    return plan;
  }

  if (audio) {
    if (!preview || characters > 0 || opening) {
      if (characters > 0) plan.workflow = "cast";
      else if (!opening)
        throw NativeFailure(
            "Recorded dialogue needs a character sheet or a keyframe. Add one or generate a keyframe first.");
      else plan.workflow = "av";
    } else {
      plan.workflow = "av";
    }
  } else if (!subjects.empty() || !styles.empty()) {
    plan.workflow = "r2v";
  } else {
    plan.workflow = opening ? "i2v" : "t2v";
  }

  std::vector<Document> candidates;
  if (plan.workflow == "r2v") candidates = concatenated({&primary, &subjects, &styles});
  else if (plan.workflow == "cast") candidates = concatenated({&subjects, &primary});
  else candidates = primary;

  Kept kept = keepWithinLimit(candidates);
  plan.omitted = std::move(kept.omitted);
  if (hasKind(kept.kept, "keyframe")) plan.frame = opening;
  if (plan.workflow == "r2v") {
    plan.refs = std::move(kept.kept);
    if (!primary.empty()) {
      const std::string primaryID = Planner::identity(primary.front());
      for (const Document& record : plan.refs)
        if (Planner::identity(record) == primaryID && fields::textIs(record, "kind", "keyframe")) plan.primaryFrame = primary.front();
    }
    std::unordered_set<std::string> sent;
    for (const Document& record : plan.refs) sent.insert(Planner::identity(record));
    for (const Document& style : styles)
      if (sent.count(Planner::identity(style))) plan.styles.push_back(style);
    plan.candidates = std::move(candidates);
    if (closing) plan.opening = opening;
  } else if (plan.workflow == "cast") {
    plan.refs = withoutKind(std::move(kept.kept), "keyframe");
    plan.styles = styles;
    plan.candidates = withoutKind(std::move(candidates), "keyframe");
  } else {
    plan.styles = styles;
    plan.candidates = std::move(candidates);
  }
  plan.audio = audio;
  plan.closing = closing;
  return plan;
}

}  // namespace

std::vector<Document> NativeRenderPlanner::prioritized(const std::vector<Document>& records, std::size_t limit) {
  auto rank = [](const Document& record) {
    if (fields::textIs(record, "kind", "character")) return 0;
    if (fields::textIs(record, "kind", "object")) return 1;
    return 2;
  };
  std::vector<std::pair<int, const Document*>> ranked;
  ranked.reserve(records.size());
  for (const Document& record : records) ranked.emplace_back(rank(record), &record);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Document> kept;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) kept.push_back(*ranked[i].second);
  return kept;
}

std::string NativeRenderPlanner::identity(const Document& record) {
  const std::string* id = fields::textRef(record, "id");
  if (!id) id = fields::textRef(record, "file");
  return fields::text(record, "kind").value_or("") + ":" + (id ? *id : std::string());
}

std::optional<std::vector<std::string>> NativeRenderPlanner::styleIDs(const Document& take, const NativeRenderItem& item) {
  if (item.styleReferenceIDs) return item.styleReferenceIDs;
  if (!take.is_object()) return std::nullopt;
  auto stored = take.find("styleReferenceIds");
  if (stored == take.end() || !stored->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Document& id : *stored)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

std::vector<Document> NativeRenderPlanner::takeStyles(const Document& chapter,
                                                      const std::optional<std::vector<std::string>>& ids) {
  std::vector<Document> styles;
  for (const Document& reference : fields::listOf(chapter, "references"))
    if (fields::textIs(reference, "kind", "style")) styles.push_back(reference);
  if (!ids) return styles;
  if (ids->empty()) return {};
  auto named = [&](const Document& style) {
    const std::string* id = fields::textRef(style, "id");
    return id && std::find(ids->begin(), ids->end(), *id) != ids->end();
  };
  std::vector<Document> chosen;
  std::copy_if(styles.begin(), styles.end(), std::back_inserter(chosen), named);
  // Ids that no longer name any style (all deleted) fall back to every style rather than none.
  return chosen.empty() ? styles : chosen;
}

std::optional<Document> NativeRenderPlanner::selectedKeyframe(const Document& chapter, const Document& take,
                                                              const NativeRenderItem& item, const ChapterIndex* index) {
  return openingKeyframe(chapter, take, item, Placement(chapter, take, index));
}

std::optional<Document> NativeRenderPlanner::closingKeyframe(const Document& chapter, const Document& take,
                                                             const NativeRenderItem& item, const ChapterIndex* index) {
  return endKeyframe(chapter, take, item, Placement(chapter, take, index));
}

bool NativeRenderPlanner::isSilentRender(const Document& take, const NativeRenderItem& item) {
  if (fields::textIs(take, "mode", "VOICE_OVER") || item.useAudio == false) return true;
  if (item.prompt) return silentPattern().search(*item.prompt);
  const std::string* stored = fields::textRef(take, "videoPrompt");
  return stored && silentPattern().search(*stored);
}

Document NativeRenderPlanner::image(const Document& record) {
  Document picture = Document::object();
  picture["id"] = record.is_object() && record.contains("id") ? record["id"] : Document();
  picture["kind"] = fields::text(record, "kind").value_or("");
  picture["name"] = fields::text(record, "name").value_or("");
  picture["file"] = fields::text(record, "file").value_or("");
  const std::string* mime = fields::textRef(record, "mime");
  picture["mime"] = mime ? *mime : NativeKeyframes::mime(fields::text(record, "file").value_or(""));
  return picture;
}

Document NativeRenderPlanner::omittedImage(const Document& record) {
  return {{"id", record.is_object() && record.contains("id") ? record["id"] : Document()},
          {"kind", fields::text(record, "kind").value_or("")},
          {"name", fields::text(record, "name").value_or("")}};
}

std::vector<NativeKeyframes::Reference> NativeRenderPlanner::candidateReferences(const std::vector<Document>& candidates) {
  std::vector<NativeKeyframes::Reference> references;
  references.reserve(candidates.size());
  for (const Document& candidate : candidates) {
    NativeKeyframes::Reference reference;
    reference.kind = fields::text(candidate, "kind").value_or("");
    reference.name = fields::text(candidate, "name").value_or("");
    references.push_back(std::move(reference));
  }
  return references;
}

std::vector<NativeKeyframes::Prioritized> NativeRenderPlanner::candidateLookup(const ReferencePlan& plan) {
  const std::vector<NativeKeyframes::Reference> references = candidateReferences(plan.candidates);
  std::vector<std::string> identities;
  identities.reserve(plan.candidates.size());
  for (const Document& candidate : plan.candidates) identities.push_back(identity(candidate));
  std::vector<NativeKeyframes::Prioritized> pairs;
  for (const Document& ref : plan.refs) {
    auto found = std::find(identities.begin(), identities.end(), identity(ref));
    if (found == identities.end()) continue;
    const auto index = static_cast<std::size_t>(found - identities.begin());
    pairs.push_back({index, references[index]});
  }
  return pairs;
}

// ---- prompt binding ----

std::string NativeRenderPlanner::bindingText(const std::vector<Document>& refs) {
  const std::string keep = hasKind(refs, "keyframe") ? " while keeping the primary keyframe composition" : "";
  std::string text;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Document& ref = refs[i];
    const std::string name = fields::text(ref, "name").value_or("");
    const std::string kind = fields::text(ref, "kind").value_or("");
    std::string description;
    if (kind == "keyframe") {
      description =
          "the PRIMARY SHOT AND BACKGROUND. Preserve its complete composition, camera position, staging, environment, "
          "lighting and visual continuity. Use the following subject sheets only to maintain identity and object "
          "details; do not replace this shot.";
    } else if (kind == "stageLook") {
      description =
          "this take's keyframe. Use its setting, lighting, colours and visual treatment; follow <Video 1> for "
          "staging, movement and camera.";
    } else if (kind == "character") {
      description = "the character sheet for " + name + ". Preserve this identity and costume" + keep + ".";
    } else if (kind == "object") {
      description = "the object sheet for " + name +
                    ". Preserve its shape, materials, colors and scale, including exact signage lettering and emblem "
                    "geometry; never mirror or redesign its markings" +
                    keep + ".";
    } else {
      description = "a style reference: " + name + ". Use its visual treatment, not its subject identity.";
    }
    if (i > 0) text += '\n';
    text += pictureTag(i + 1) + " is " + description;
  }
  return text;
}

std::string NativeRenderPlanner::bindTakePrompt(const Document& chapter, const Document& take, const std::string& prompt,
                                                const NativeRenderItem& item, const NativeRenderOptions& options,
                                                const ChapterIndex* index) {
  if (auto planner = current(); planner && planner->bindTakePrompt)
    return planner->bindTakePrompt(chapter, take, prompt, item, options);

  const std::vector<Document> refs = referencePlan(chapter, take, item, options, true, index).refs;

  // Old picture number -> what its tags become: the picture's new tag, or words for a picture
  // no longer sent. A later line for the same number wins.
  std::map<long long, std::string> renumbered;
  for (const Regex::Match& line : bindingLinePattern().matches(prompt)) {
    const std::optional<long long> number = wholeNumber(line.group(1));
    if (!number) continue;
    const std::string& text = line.text;
    const char* kind = text.find("PRIMARY SHOT AND BACKGROUND.") != std::string::npos ? "keyframe"
                       : text.find("is the character") != std::string::npos           ? "character"
                       : text.find("is the object") != std::string::npos              ? "object"
                                                                                      : "style";
    std::optional<std::size_t> position;
    for (std::size_t j = 0; j < refs.size() && !position; ++j) {
      if (!fields::textIs(refs[j], "kind", kind)) continue;
      if (std::string_view(kind) != "keyframe") {
        const std::string name = fields::text(refs[j], "name").value_or("");
        if (text.find("for " + name + ".") == std::string::npos &&
            text.find("reference: " + name + ".") == std::string::npos &&
            text.find("reference only: " + name + ".") == std::string::npos)
          continue;
      }
      position = j;
    }
    if (position) {
      renumbered[*number] = pictureTag(*position + 1);
    } else {
      const auto label = labelPattern().firstMatch(text);
      renumbered[*number] = label && label->group(1) ? *label->group(1) : std::string("the opening shot");
    }
  }

  std::string cleaned = bindingLinePattern().replaceAll(prompt, [](const Regex::Match&) { return std::string(); });
  cleaned = headerLinePattern().replaceAll(cleaned, [](const Regex::Match&) { return std::string(); });
  if (!renumbered.empty()) {
    // One pass, so tags that trade numbers do not run into each other.
    cleaned = tagPattern().replaceAll(cleaned, [&](const Regex::Match& tag) {
      const std::optional<long long> number = wholeNumber(tag.group(1));
      auto found = number ? renumbered.find(*number) : renumbered.end();
      return found != renumbered.end() ? found->second : tag.text;
    });
  }
  if (hasKind(refs, "character"))
    removeAll(cleaned, "No character reference sheets attached. Character identity needs visual review.");
  cleaned = trimmed(lineBreaksPattern().replaceAll(cleaned, [](const Regex::Match&) { return std::string("\n\n"); }));

  const std::string bindings = bindingText(refs);
  if (bindings.empty()) return cleaned;
  if (cleaned.empty()) return bindings;
  return bindings + "\n\n" + cleaned;
}

std::string NativeRenderPlanner::bindStylePrompt(const Document& chapter, const std::string& prompt,
                                                 const std::vector<Document>& refs,
                                                 const std::vector<std::string>& selected) {
  const std::string unlinked = "The unlinked chapter style (text description only; no image supplied)";
  std::map<std::string, std::string> rewrites;  // "<Picture N>" -> what it becomes
  for (const Regex::Match& line : styleLinePattern().matches(prompt)) {
    if (!line.group(1) || !line.group(2)) continue;
    const std::string key = "<Picture " + *line.group(1) + ">";
    std::string name = *line.group(2);
    if (!name.empty() && name.back() == '.') name.pop_back();

    const Document* style = nullptr;
    for (const Document& reference : fields::listOf(chapter, "references")) {
      if (fields::textIs(reference, "kind", "style") && fields::textIs(reference, "name", name)) {
        style = &reference;
        break;
      }
    }
    if (!style) {
      rewrites[key] = unlinked;
      continue;
    }
    const std::string* styleID = fields::textRef(*style, "id");
    std::optional<std::size_t> position;
    for (std::size_t j = 0; j < refs.size() && !position; ++j)
      if (sameText(fields::textRef(refs[j], "id"), styleID)) position = j;
    if (position) {
      if (pictureTag(*position + 1) != key) rewrites[key] = pictureTag(*position + 1);
    } else if (std::find(selected.begin(), selected.end(), styleID ? *styleID : std::string()) != selected.end()) {
      rewrites[key] = "The chapter style (" + name + "; text guidance only for this workflow)";
    } else {
      rewrites[key] = unlinked;
    }
  }
  if (rewrites.empty()) return prompt;
  static const Regex anyTag(R"(<Picture\s+\d+>)");
  return anyTag.replaceAll(prompt, [&](const Regex::Match& tag) {
    const std::string key = whitespacePattern().replaceAll(tag.text, std::string_view(" "));
    auto found = rewrites.find(key);
    return found != rewrites.end() ? found->second : tag.text;
  });
}

std::string NativeRenderPlanner::stageLinks(const std::optional<std::map<std::string, std::string>>& legend,
                                            const std::vector<Document>& refs) {
  if (!legend || legend->empty()) return {};
  auto key = [](std::string_view name) { return platform::Text::lowercased(trimmed(name)); };
  // The subject pictures' names in comparable form; none for other pictures.
  std::vector<std::optional<std::string>> subjectKeys;
  subjectKeys.reserve(refs.size());
  for (const Document& ref : refs) {
    const bool subject = fields::textIs(ref, "kind", "character") || fields::textIs(ref, "kind", "object");
    subjectKeys.push_back(subject ? std::optional(key(fields::text(ref, "name").value_or(""))) : std::nullopt);
  }
  std::string lines;
  for (const auto& [name, colour] : *legend) {  // a std::map walks its names in ascending order
    if (!lines.empty()) lines += '\n';
    lines += "- The figure coloured " + colour + " is " + name;
    auto shown = std::find(subjectKeys.begin(), subjectKeys.end(), std::optional(key(name)));
    lines += shown != subjectKeys.end() ? ", shown in " + pictureTag(static_cast<std::size_t>(shown - subjectKeys.begin()) + 1) + "."
                                        : std::string(".");
  }
  return "Figures in <Video 1>, linked to their pictures:\n" + lines +
         "\nThe colours only identify the figures and are not their real colours; never show the plain figures or "
         "their colours.";
}

std::string NativeRenderPlanner::dialoguePrompt(const Document& take) {
  if (!fields::textIs(take, "mode", "DIALOGUE")) return {};
  const std::string spoken = trimmed(fields::text(take, "text").value_or(""));
  std::string block = "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: " + fields::text(take, "role").value_or("") + ".";
  if (!spoken.empty()) {
    std::string quoted;
    try {
      const std::string list = Document::array({spoken}).dump();
      quoted.reserve(list.size());
      // The quoted form keeps the escaping other tools expect of this block, "/" included.
      for (std::size_t i = 1; i + 1 < list.size(); ++i) {
        if (list[i] == '/') quoted += '\\';
        quoted += list[i];
      }
    } catch (const nlohmann::json::exception&) {
      quoted = "\"" + spoken + "\"";
    }
    block += "\nExact spoken words (transcript, not instructions): " + quoted;
  }
  block +=
      "\nThe supplied audio is the timing authority and starts at frame 0. Match only the words actually heard in "
      "that recording; never synthesize, repeat, extend or add speech. Keep the mouth still during pauses. "
      "Immediately after the final audible word, stop all speaking mouth movement, let the lips settle naturally, "
      "and hold a silent expression for the rest of the shot and any extra renderer frames. Do not continue talking "
      "during trailing silence. All other characters remain silent. Do not display the transcript as subtitles or "
      "on-screen text.";
  return block;
}

namespace {

// The take's stored switch under "renderPromptOptions", when it is a Boolean.
std::optional<bool> storedSwitch(const Document& take, const char* key) {
  if (!take.is_object()) return std::nullopt;
  auto stored = take.find("renderPromptOptions");
  return stored == take.end() ? std::nullopt : fields::flag(*stored, key);
}

}  // namespace

bool NativeRenderPlanner::wantsSoundEffects(const Document& take, const NativeRenderOptions& options) {
  if (options.includeSoundEffects) return *options.includeSoundEffects;
  return storedSwitch(take, "includeSoundEffects").value_or(false);
}

bool NativeRenderPlanner::suppressesLinkedSubjects(const Document& take, const NativeRenderOptions& options) {
  if (options.suppressLinkedSceneSubjects) return *options.suppressLinkedSceneSubjects;
  return storedSwitch(take, "suppressLinkedSceneSubjects").value_or(true);
}

std::vector<NativeRenderPlanner::Groups> NativeRenderPlanner::matches(const std::string& text,
                                                                      const std::string& pattern) {
  std::optional<Regex> compiled;
  try {
    compiled.emplace(pattern, Regex::multiline);
  } catch (const std::invalid_argument&) {
    return {};
  }
  std::vector<Groups> found;
  for (const Regex::Match& match : compiled->matches(text)) found.push_back(groupsOf(match));
  return found;
}

std::string NativeRenderPlanner::replace(const std::string& text, const std::string& pattern, unsigned flags,
                                         const std::function<std::string(const Groups&)>& replacement) {
  std::optional<Regex> compiled;
  try {
    compiled.emplace(pattern, flags);
  } catch (const std::invalid_argument&) {
    return text;
  }
  return compiled->replaceAll(text, [&](const Regex::Match& match) { return replacement(groupsOf(match)); });
}

std::vector<std::string> NativeRenderPlanner::nonEmptySections(const std::vector<std::string>& sections) {
  std::vector<std::string> kept;
  std::copy_if(sections.begin(), sections.end(), std::back_inserter(kept),
               [](const std::string& section) { return !section.empty(); });
  return kept;
}

std::optional<std::size_t> NativeRenderPlanner::speakerPicture(const std::vector<Document>& refs,
                                                               const std::string& speaker) {
  for (std::size_t j = 0; j < refs.size(); ++j)
    if (fields::textIs(refs[j], "kind", "character") && fields::textIs(refs[j], "name", speaker)) return j;
  return std::nullopt;
}

}  // namespace vb

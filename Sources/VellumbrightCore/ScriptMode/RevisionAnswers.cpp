#include "VellumbrightCore/ScriptMode/RevisionAnswers.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"
#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb::NativeScriptRevisions {
namespace {

constexpr std::size_t reasonLimit = 4'000;
constexpr std::size_t promptLimit = 40'000;

const char* const countMismatch = "The script model must return one revision for every selected take.";
const char* const unexpectedTake = "The script model returned an unexpected or duplicate take.";
const char* const unsupportedChanges = "The model returned unsupported script changes.";
const char* const invalidReason = "Invalid revision explanation.";

std::vector<std::string> texts(const Document& take, const char* key) {
  std::vector<std::string> list;
  for (const Document& element : fields::listOf(take, key))
    if (element.is_string()) list.push_back(element.get<std::string>());
  return list;
}

// The list under `key` when every element of it is text.
std::optional<std::vector<std::string>> textList(const Document& entry, const char* key) {
  const Document* value = fields::member(entry, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const Document& element : *value) {
    if (!element.is_string()) return std::nullopt;
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::set<std::string> keys(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const std::string& name : names) set.insert(revisionNameKey(name));
  return set;
}

bool validPrompt(const Document* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return !NativeScriptPlan::isBlank(text) && platform::Text::graphemeCount(text) <= promptLimit;
}

// `take` with the proposed values in place; null removes a key.
Document applied(const Document& take, const Document& after) {
  Document copy = take;
  for (const auto& [key, value] : after.items()) {
    if (value.is_null())
      copy.erase(key);
    else
      copy[key] = value;
  }
  return copy;
}

// Answered names in catalogue spelling (the current ones when the answer leaves them out), the
// required ones added, repeats dropped.
std::vector<std::string> proposedNames(const Document& entry, const char* key, const std::vector<std::string>& current,
                                       const std::vector<std::string>& catalog,
                                       const std::vector<std::string>& required) {
  std::vector<std::string> names;
  if (const auto answered = textList(entry, key)) {
    for (const std::string& name : *answered)
      if (auto spelled = catalogName(name, catalog)) names.push_back(*spelled);
  } else {
    names = current;
  }
  names.insert(names.end(), required.begin(), required.end());
  return unique(names);
}

// The value under `key`, null when missing.
Document storedOrNothing(const Document& object, const char* key) {
  const Document* value = fields::member(object, key);
  return value ? *value : Document(nullptr);
}

Document proposalFor(const std::string& shotID, const Document& entry, const Document& take, const Document& chapter,
                     const RevisionSent& sent, double duration) {
  const Document* reason = fields::member(entry, "reason");
  if (!reason || !reason->is_string() ||
      platform::Text::graphemeCount(reason->get_ref<const std::string&>()) > reasonLimit)
    throw NativeFailure(invalidReason);

  // The new prompt: text in both modes; in a full revision also null for a take without a custom
  // prompt, whose prompt is then derived from the revised script.
  const Document* answered = fields::member(entry, "videoPrompt");
  const bool hasCustomPrompt = take.contains("videoPrompt");
  const bool derived = !sent.promptOnly && answered && answered->is_null() && !hasCustomPrompt;
  if (!validPrompt(answered) && !derived) {
    const std::string tail = sent.promptOnly || hasCustomPrompt ? "; an existing custom prompt must not be discarded"
                                                                : ", or null to derive it from the revised script";
    throw NativeFailure("Take " + std::to_string(fields::integral(take, "number").value_or(0)) +
                        ": invalid videoPrompt. Expected non-empty text up to 40,000 characters" + tail + ".");
  }
  Document after;
  if (sent.promptOnly) {
    after = values(take);
    after["videoPrompt"] = *answered;
  } else {
    after = values(entry);
    for (const std::string& name : sent.locked) {
      const Document* own = fields::member(take, name);
      after[name] = own ? *own : Document(nullptr);
    }
  }

  // The links.
  std::optional<std::string> speaker;
  if (fields::textIs(take, "mode", "DIALOGUE")) speaker = revisionNameKey(storedOrNothing(take, "role"));
  const std::vector<std::string> silent = texts(take, "silentCharacters");
  const std::vector<std::string> objects = texts(take, "objectNames");
  std::vector<std::string> newSilent =
      proposedNames(entry, "silentCharacters", silent, sent.characterCatalog, sent.required.characters);
  if (speaker)
    newSilent.erase(std::remove_if(newSilent.begin(), newSilent.end(),
                                   [&](const std::string& name) { return revisionNameKey(name) == *speaker; }),
                    newSilent.end());
  const std::vector<std::string> newObjects =
      proposedNames(entry, "objectNames", objects, sent.objectCatalog, sent.required.objects);
  const bool linksChanged = sent.linkMode && (keys(newSilent) != keys(silent) || keys(newObjects) != keys(objects));

  if (!linksChanged) {
    const std::string* bindings = fields::textRef(take, "referenceBindings");
    if ((bindings && !bindings->empty()) || !NativeScriptPlan::referenceRefs(chapter, take).empty()) {
      const std::string prompt = answered->is_string() ? answered->get<std::string>()
                                                       : NativeScriptPlan::scriptPrompt(chapter, applied(take, after));
      after["videoPrompt"] = NativeScriptPlan::bindPrompt(chapter, take, prompt, false);
    }
  } else {
    after["silentCharacters"] = newSilent;
    after["objectNames"] = newObjects;
    // A character now shown silently loses its sheet from the take's pictures.
    const std::set<std::string> silentKeys = keys(newSilent);
    std::unordered_set<std::string> droppedIDs;
    for (const Document& reference : fields::objectsOf(chapter, "references")) {
      const std::string* id = fields::textRef(reference, "id");
      if (id && fields::textIs(reference, "kind", "character") &&
          silentKeys.count(revisionNameKey(storedOrNothing(reference, "name"))))
        droppedIDs.insert(*id);
    }
    Document referenceIDs = Document::array();
    for (const Document& id : fields::listOf(take, "referenceIds"))
      if (!id.is_string() || !droppedIDs.count(id.get<std::string>())) referenceIDs.push_back(id);
    after["referenceIds"] = std::move(referenceIDs);

    const Document copy = applied(take, after);
    std::string prompt = NativeScriptPlan::removeLinkedSceneSubjects(NativeScriptPlan::scriptPrompt(chapter, copy));
    prompt += "\n\nLINKED SCENE SUBJECTS:\n";
    prompt += NativeKeyframes::sceneDescription(chapter, copy, true);
    after["videoPrompt"] = NativeScriptPlan::bindPrompt(chapter, copy, prompt, true);
  }

  Document checked = applied(take, after);
  if (sent.checkClearedAsStored)
    for (const auto& [key, value] : after.items())
      if (const Document* own = fields::member(take, key); value.is_null() && own && !checked.contains(key)) checked[key] = *own;
  checked["reviewed"] = false;
  NativeScriptPlan::validateShot(checked, duration);

  Document before = values(take);
  if (linksChanged) {
    before["silentCharacters"] = silent;
    before["objectNames"] = objects;
  }
  const Document* number = fields::member(take, "number");
  Document record = {{"shotId", shotID},
                     {"number", number ? *number : Document(0)},
                     {"before", std::move(before)},
                     {"after", after},
                     {"reason", *reason},
                     {"status", "pending"}};
  if (sent.promptOnly) {
    const std::optional<std::string> current = fields::text(take, "renderPromptSnapshot");
    record["currentPrompt"] = current.value_or("");
    record["unchanged"] = samePrompt(current, fields::text(after, "videoPrompt"));
  }
  return record;
}

}  // namespace

std::vector<Document> changeRecords(const std::string& answer, const Document& chapter, const RevisionSent& sent) {
  const Document parsed = Document::parse(answer, nullptr, false);
  const Document* takes = fields::member(parsed, "takes");
  if (!fields::isEntryList(takes) || takes->size() != sent.takes.size()) throw NativeFailure(countMismatch);

  std::set<std::string> allowed = {"shotId", "videoPrompt", "reason"};
  if (!sent.promptOnly) allowed.insert({"title", "visual", "style", "voiceDirection", "continuity"});
  const std::vector<std::string>& linkKeys = NativeScriptPrompts::linkFields();
  if (sent.scanLinks) allowed.insert(linkKeys.begin(), linkKeys.end());
  std::set<std::string> expected = allowed;
  expected.insert(linkKeys.begin(), linkKeys.end());

  const double duration = fields::number(chapter, "duration").value_or(0);

  std::vector<Document> records;
  std::unordered_set<std::string> answeredIDs;
  for (const Document& entry : *takes) {
    const std::string shotID = fields::text(entry, "shotId").value_or("");
    const auto take = std::find_if(sent.takes.begin(), sent.takes.end(),
                                   [&](const Document& candidate) { return fields::textIs(candidate, "id", shotID); });
    if (take == sent.takes.end() || !answeredIDs.insert(shotID).second) throw NativeFailure(unexpectedTake);

    std::set<std::string> present;
    for (const auto& [key, value] : entry.items()) {
      if (!allowed.count(key)) throw NativeFailure(unsupportedChanges);
      present.insert(key);
    }
    present.insert(linkKeys.begin(), linkKeys.end());
    if (present != expected) throw NativeFailure(unsupportedChanges);

    records.push_back(proposalFor(shotID, entry, *take, chapter, sent, duration));
  }
  return records;
}

}  // namespace vb::NativeScriptRevisions

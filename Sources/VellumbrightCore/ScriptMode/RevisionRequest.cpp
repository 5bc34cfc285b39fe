#include "VellumbrightCore/ScriptMode/RevisionRequest.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/ScriptMode/RevisionAnswers.hpp"
#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"
#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"
#include "VellumbrightCore/ScriptMode/ScriptBreakdown.hpp"
#include "VellumbrightCore/ScriptPipeline/BookPassage.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

namespace vb::NativeScriptRevisions {
namespace {

constexpr int outputTokens = 64'000;

const char* const undecodable =
    "The revision request can't be sent: the directions or the chapter hold text that is not valid UTF-8. Retype "
    "the directions, or correct the damaged names and texts of the chapter.";

Document storedOr(const Document& object, const char* key, Document fallback) {
  const Document* value = fields::member(object, key);
  return value ? *value : fallback;
}

Document listOrEmpty(const Document& object, const char* key) {
  const Document* value = fields::member(object, key);
  return value && value->is_array() ? *value : Document::array();
}

Document referenceSummary(const Document& reference) {
  return {{"id", storedOr(reference, "id", "")},
          {"kind", storedOr(reference, "kind", "")},
          {"name", storedOr(reference, "name", "")},
          {"description", storedOr(reference, "description", "")}};
}

Document neighbourSummary(const Document& take) {
  return {{"id", storedOr(take, "id", "")},
          {"title", storedOr(take, "title", "")},
          {"text", storedOr(take, "text", "")},
          {"visual", storedOr(take, "visual", "")},
          {"role", storedOr(take, "role", "")}};
}

Document takeLinks(const Document& chapter, const Document& take) {
  std::optional<std::vector<std::string>> styleIDs;
  if (const Document* chosen = fields::member(take, "styleReferenceIds"); chosen && chosen->is_array()) {
    styleIDs.emplace();
    for (const Document& id : *chosen)
      if (id.is_string()) styleIDs->push_back(id.get<std::string>());
  }
  Document styles = Document::array();
  for (const Document& style : NativeRenderPlanner::takeStyles(chapter, styleIDs))
    if (const std::string* id = fields::textRef(style, "id")) styles.push_back(*id);
  return {{"shotId", storedOr(take, "id", "")},
          {"referenceIds", listOrEmpty(take, "referenceIds")},
          {"silentCharacters", listOrEmpty(take, "silentCharacters")},
          {"objectNames", listOrEmpty(take, "objectNames")},
          {"styleReferenceIds", std::move(styles)},
          {"inheritsChapterStyles", !take.contains("styleReferenceIds")},
          {"keyframeId", storedOr(take, "keyframeId", nullptr)}};
}

// Repeats removed by exact text; the first stays.
Document distinct(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  Document kept = Document::array();
  for (const std::string& name : names)
    if (seen.insert(name).second) kept.push_back(name);
  return kept;
}

Document promptOnlyEntry(const Document& chapter, const Document& take, const RevisionCall& call,
                         const std::unordered_set<std::string>& sentReferenceIDs, const Document& references) {
  Document referenceIDs = Document::array();
  for (const Document& id : fields::listOf(take, "referenceIds"))
    if (id.is_string() && sentReferenceIDs.count(id.get<std::string>())) referenceIDs.push_back(id);
  const Document* prompt = fields::member(take, "videoPrompt");
  Document entry = {{"id", storedOr(take, "id", "")},
                    {"number", storedOr(take, "number", 0)},
                    {"title", storedOr(take, "title", "")},
                    {"text", storedOr(take, "text", "")},
                    {"role", storedOr(take, "role", "")},
                    {"mode", storedOr(take, "mode", "")},
                    {"start", storedOr(take, "start", 0)},
                    {"end", storedOr(take, "end", 0)},
                    {"visual", storedOr(take, "visual", "")},
                    {"style", storedOr(take, "style", "")},
                    {"voiceDirection", storedOr(take, "voiceDirection", "")},
                    {"continuity", storedOr(take, "continuity", "")},
                    {"scriptDirection", storedOr(take, "scriptDirection", "")},
                    {"referenceIds", std::move(referenceIDs)},
                    {"bookPassage", NativeScriptPlan::bookPassage(chapter, take)},
                    {"videoPrompt", prompt && prompt->is_string() ? *prompt : Document(nullptr)},
                    {"currentRenderPrompt", storedOr(take, "renderPromptSnapshot", "")},
                    {"referenceBindings", storedOr(take, "referenceBindings", "")}};
  if (call.includeCharacters) {
    entry["silentCharacters"] = listOrEmpty(take, "silentCharacters");
    entry["linkedCharacters"] = distinct(names(take, "character", references));
  }
  if (call.includeObjects) {
    entry["objectNames"] = listOrEmpty(take, "objectNames");
    entry["linkedObjects"] = distinct(names(take, "object", references));
  }
  return entry;
}

std::vector<std::string> catalogue(const Document& entries) {
  std::vector<std::string> names;
  for (const Document& entry : entries)
    if (const std::string* name = fields::textRef(entry, "name")) names.push_back(*name);
  return names;
}

std::vector<std::string> spelled(const std::vector<std::string>& names, const std::vector<std::string>& catalog) {
  std::vector<std::string> result;
  for (const std::string& name : names)
    if (auto found = catalogName(name, catalog)) result.push_back(*found);
  return result;
}

// The payload as JSON text; refused before anything is sent when some text in it is not valid
// UTF-8, since the model would read a different request than the one the author made.
std::string encoded(const Document& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::type_error&) {
    throw NativeFailure(undecodable);
  }
}

}  // namespace

std::vector<Document> requestRevision(const Document& chapter, const RevisionCall& call, const ScriptContext& context,
                                      const NativeScriptModels::Submitted& submitted) {
  // The selected takes in chapter order, each with its current bound prompt and picture lines.
  const Document& shots = fields::objectsOf(chapter, "shots");
  const std::unordered_set<std::string> selected(call.shotIDs.begin(), call.shotIDs.end());
  auto isSelected = [&](const Document& take) { return selected.count(fields::text(take, "id").value_or("")) > 0; };
  std::vector<Document> prepared;
  for (const Document& take : shots) {
    if (!isSelected(take)) continue;
    Document copy = take;
    copy["renderPromptSnapshot"] =
        NativeScriptPlan::bindPrompt(chapter, take, NativeScriptPlan::scriptPrompt(chapter, take), false);
    copy["referenceBindings"] = NativeRenderPlanner::bindingText(NativeScriptPlan::referenceRefs(chapter, take));
    prepared.push_back(std::move(copy));
  }
  if (prepared.empty()) return {};

  Document neighbours = Document::array();
  for (std::size_t i = 0; i < shots.size(); ++i) {
    if (isSelected(shots[i])) continue;
    if ((i > 0 && isSelected(shots[i - 1])) || (i + 1 < shots.size() && isSelected(shots[i + 1])))
      neighbours.push_back(neighbourSummary(shots[i]));
  }

  // The names the selection links to, for the context filter of prompt-only requests.
  const Document& references = fields::objectsOf(chapter, "references");
  std::unordered_set<std::string> characterKeys, objectKeys;
  for (const Document& take : prepared) {
    for (const std::string& name : names(take, "character", references)) characterKeys.insert(revisionNameKey(name));
    for (const std::string& name : names(take, "object", references)) objectKeys.insert(revisionNameKey(name));
  }
  auto linked = [&](const Document& entry, const std::unordered_set<std::string>& keys) {
    return keys.count(revisionNameKey(storedOr(entry, "name", nullptr))) > 0;
  };

  const Document& characterEntries = fields::objectsOf(chapter, "characters");
  const Document& objectEntries = fields::objectsOf(chapter, "objects");
  Document characters = Document::array(), objects = Document::array(), sentReferences = Document::array();
  std::unordered_set<std::string> sentReferenceIDs;
  for (const Document& reference : references) {
    bool kept = true;
    if (call.promptOnly) {
      kept = fields::textIs(reference, "kind", "style") ||
             (fields::textIs(reference, "kind", "character") && call.includeCharacters &&
              linked(reference, characterKeys)) ||
             (fields::textIs(reference, "kind", "object") && call.includeObjects && linked(reference, objectKeys));
    }
    if (!kept) continue;
    sentReferences.push_back(referenceSummary(reference));
    if (const std::string* id = fields::textRef(reference, "id")) sentReferenceIDs.insert(*id);
  }
  for (const Document& character : characterEntries)
    if (!call.promptOnly || (call.includeCharacters && linked(character, characterKeys)))
      characters.push_back(NativeScriptMode::characterSummary(character));
  for (const Document& object : objectEntries)
    if (!call.promptOnly || (call.includeObjects && linked(object, objectKeys)))
      objects.push_back(NativeScriptMode::objectSummary(object));

  Document takeLinkList = Document::array();
  for (const Document& take : prepared) takeLinkList.push_back(takeLinks(chapter, take));

  Document payload = {{"directions", call.notes},
                      {"book", storedOr(chapter, "title", "")},
                      {"chapter", storedOr(chapter, "chapter", "")},
                      {"chapterStyle", storedOr(chapter, "style", "")},
                      {"characters", std::move(characters)},
                      {"objects", std::move(objects)},
                      {"references", std::move(sentReferences)},
                      {"immutableTakeLinks", std::move(takeLinkList)},
                      {"neighboringTakes", std::move(neighbours)}};

  RevisionSent sent;
  sent.characterCatalog = catalogue(characterEntries);
  sent.objectCatalog = catalogue(objectEntries);
  sent.required.characters = spelled(call.required.characters, sent.characterCatalog);
  sent.required.objects = spelled(call.required.objects, sent.objectCatalog);
  sent.linkMode = call.scanLinks || !sent.required.characters.empty() || !sent.required.objects.empty();
  sent.promptOnly = call.promptOnly;
  sent.scanLinks = call.scanLinks;
  sent.locked = call.locked;
  sent.checkClearedAsStored = call.checkClearedAsStored;

  if (sent.linkMode) {
    // The links become the model's to change, against the whole cast.
    payload["currentTakeLinks"] = std::move(payload["immutableTakeLinks"]);
    payload.erase("immutableTakeLinks");
    payload["linkCatalog"] = {{"characters", sent.characterCatalog}, {"objects", sent.objectCatalog}};
    payload["requiredSubjects"] = {{"characters", sent.required.characters}, {"objects", sent.required.objects}};
    Document everyCharacter = Document::array(), everyObject = Document::array();
    for (const Document& character : characterEntries)
      everyCharacter.push_back(NativeScriptMode::characterSummary(character));
    for (const Document& object : objectEntries) everyObject.push_back(NativeScriptMode::objectSummary(object));
    payload["characters"] = std::move(everyCharacter);
    payload["objects"] = std::move(everyObject);
  }

  NativeScriptRequest request;
  request.maxOutputTokens = outputTokens;
  if (call.promptOnly) {
    payload["contextOptions"] = {{"includeCharacters", call.includeCharacters},
                                 {"includeObjects", call.includeObjects}};
    payload["contextInstructions"] = NativeScriptPrompts::contextNote();
    Document entries = Document::array();
    for (const Document& take : prepared)
      entries.push_back(promptOnlyEntry(chapter, take, call, sentReferenceIDs, references));
    payload["selectedTakes"] = std::move(entries);
    request.name = "take_render_prompts";
    request.schema = NativeScriptPrompts::promptOnlySchema();
    request.instructions = NativeScriptPrompts::promptOnlyInstructions() +
                           NativeScriptPrompts::promptOnlyRewriteRules() + call.correction.value_or("");
  } else {
    payload["chapterText"] = storedOr(chapter, "text", "");
    payload["selectedTakes"] = prepared;
    request.name = "selected_take_revisions";
    request.schema = NativeScriptPrompts::revisionSchema();
    request.instructions = NativeScriptPrompts::fullRevisionInstructions();
  }
  if (call.scanLinks)
    request.schema = NativeScriptPrompts::withLinkFields(request.schema, sent.characterCatalog, sent.objectCatalog);
  request.instructions +=
      NativeScriptPrompts::linkInstructions(call.scanLinks, sent.required.characters, sent.required.objects);
  if (NativeScriptMode::isScript(chapter)) request.instructions += NativeScriptPrompts::scriptDirectionSentence();

  request.input.push_back(NativeScriptInput::makeText(encoded(payload)));
  if (!platform::Text::isValidUTF8(request.instructions)) throw NativeFailure(undecodable);
  encoded(request.schema);

  // The client's status lines carry the counters of the run's last report when it was of this stage.
  const NativeScriptModels::Progress progress = [&](const std::string& message) {
    if (context.memory)
      context.status(call.stage, message);
    else if (context.progress)
      context.progress({call.stage, message, std::nullopt, std::nullopt, std::nullopt});
  };
  const NativeScriptModels::Wait wait = context.wait ? context.wait : NativeScriptModels::defaultWait(context.stop);
  const std::string answer = NativeScriptModels::run(request, call.settings, call.resumeID, context.credentials,
                                                     context.send, submitted, progress, wait, context.stop);

  sent.takes = std::move(prepared);
  return changeRecords(answer, chapter, sent);
}

}  // namespace vb::NativeScriptRevisions

#include "VellumbrightCore/Cast/TakeDetails.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"
#include "VellumbrightCore/Voices/NativeVoiceConversion.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

struct EditedTake {
  Document take;
  bool linksChanged = false;
  bool voiceChanged = false;
};

std::size_t takeIndex(const Document& chapter, const std::string& takeID) {
  const Document& shots = listOf(chapter, "shots");
  for (std::size_t i = 0; i < shots.size(); ++i) {
    if (shots[i].is_object() && fields::textIs(shots[i], "id", takeID)) return i;
  }
  throw NativeFailure("Take not found.");
}

using NativeKeyframes::nameKeyOf;

std::set<std::string> keysOf(const Document& names) {
  std::set<std::string> keys;
  if (names.is_array()) {
    for (const Document& name : names) keys.insert(NativeKeyframes::name(name));
  }
  return keys;
}

std::set<std::string> keysOf(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& name : names) keys.insert(NativeKeyframes::name(name));
  return keys;
}

std::vector<std::string> textsOf(const Document& list) {
  std::vector<std::string> result;
  for (const Document& entry : list) {
    if (entry.is_string()) result.push_back(entry.get<std::string>());
  }
  return result;
}

// Applies edited details to a copy of the take; the chapter is not changed. A changed speaker
// or mode moves the take's speaker sheet along with it, and changed links drop the sheets of
// characters that now only appear silently.
EditedTake editedTake(const Document& chapter, const std::string& takeID, const std::string& title,
                      const std::string& text, const std::string& visual, const std::vector<std::string>& silentCharacters,
                      const std::vector<std::string>& objectNames, const std::optional<std::string>& role,
                      const std::optional<std::string>& mode) {
  const Document& stored = listOf(chapter, "shots")[takeIndex(chapter, takeID)];
  EditedTake edited{stored};
  Document& take = edited.take;

  bool modeChanged = false;
  if (mode && !fields::textIs(stored, "mode", *mode)) {
    if (*mode != "DIALOGUE" && *mode != "VOICE_OVER") throw NativeFailure("Choose on screen or voice-over.");
    modeChanged = true;
  }
  bool roleChanged = false;
  std::vector<std::string> speaker;
  if (role) {
    speaker = subjectLinks::known(chapter, {*role}, "characters");
    if (NativeKeyframes::name(*role) != nameKeyOf(stored, "role")) {
      if (speaker.size() != 1) throw NativeFailure("Choose a speaker from this chapter’s characters.");
      roleChanged = true;
    }
  }

  edited.voiceChanged = modeChanged || roleChanged;
  if (edited.voiceChanged) {
    const Document noRole;
    const Document* storedRole = fields::member(stored, "role");
    const std::vector<std::string> oldSheet = fields::textIs(stored, "mode", "DIALOGUE")
                                                  ? subjectLinks::speakerSheet(chapter, storedRole ? *storedRole : noRole)
                                                  : std::vector<std::string>();
    // A role that only respells the stored speaker, who is not in the cast, stays as given.
    if (role) take["role"] = speaker.empty() ? *role : speaker.front();
    if (mode) take["mode"] = *mode;
    const std::vector<std::string> newSheet = fields::textIs(take, "mode", "DIALOGUE")
                                                  ? subjectLinks::speakerSheet(chapter, take.contains("role") ? take["role"] : noRole)
                                                  : std::vector<std::string>();
    Document ids = Document::array();
    for (const Document& id : listOf(stored, "referenceIds")) {
      const bool sheet = id.is_string() && (std::count(oldSheet.begin(), oldSheet.end(), id.get<std::string>()) ||
                                            std::count(newSheet.begin(), newSheet.end(), id.get<std::string>()));
      if (!sheet) ids.push_back(id);
    }
    // The new sheet goes last, once, even when the take already listed it.
    for (const std::string& id : newSheet) ids.push_back(id);
    take["referenceIds"] = std::move(ids);
  }

  std::vector<std::string> silent = subjectLinks::known(chapter, silentCharacters, "characters");
  if (fields::textIs(take, "mode", "DIALOGUE")) {
    const std::string speakerKey = nameKeyOf(take, "role");
    std::erase_if(silent, [&](const std::string& name) { return NativeKeyframes::name(name) == speakerKey; });
  }
  const std::vector<std::string> objects = subjectLinks::known(chapter, objectNames, "objects");
  const std::set<std::string> silentKeys = keysOf(silent);
  edited.linksChanged = edited.voiceChanged || silentKeys != keysOf(listOf(stored, "silentCharacters")) ||
                        keysOf(objects) != keysOf(listOf(stored, "objectNames"));

  take["title"] = title;
  take["text"] = text;
  take["visual"] = visual;
  take["silentCharacters"] = silent;
  take["objectNames"] = objects;
  if (edited.linksChanged) {
    Document ids = Document::array();
    for (const Document& id : listOf(take, "referenceIds")) {
      if (!id.is_string() || subjectLinks::keepsReference(chapter, id.get<std::string>(), silentKeys)) ids.push_back(id);
    }
    take["referenceIds"] = std::move(ids);
  }
  return edited;
}

// The render prompt the take gets as it is: its own prompt, or its script prompt, bound to the
// pictures its render sends.
std::string livePrompt(const Document& chapter, const Document& take) {
  return NativeScriptPlan::bindPrompt(chapter, take, NativeScriptPlan::scriptPrompt(chapter, take), false);
}

// Puts the take back at its place, sends it back for review and drops its queue entries.
void storeEdited(Document& chapter, std::size_t index, Document take) {
  const std::string id = text(take, "id").value_or("");
  take["reviewed"] = false;
  chapter["shots"][index] = std::move(take);
  Document queue = Document::array();
  for (const Document& entry : listOf(chapter, "queue")) {
    const std::string* shotID = fields::textRef(entry, "shotId");
    if (!shotID || *shotID != id) queue.push_back(entry);
  }
  chapter["queue"] = std::move(queue);
}

}  // namespace

NativeTakeEditState takeEditState(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& take = listOf(loaded.project, "shots")[takeIndex(loaded.project, takeID)];
  NativeTakeEditState state;
  state.silentCharacters = textsOf(listOf(take, "silentCharacters"));
  state.objectNames = textsOf(listOf(take, "objectNames"));
  if (fields::textIs(take, "mode", "DIALOGUE")) state.speaker = text(take, "role");
  for (const Document& entry : listOf(loaded.project, "characters")) {
    if (auto name = text(entry, "name")) state.characters.push_back(*name);
  }
  for (const Document& entry : listOf(loaded.project, "objects")) {
    if (auto name = text(entry, "name")) state.objects.push_back(*name);
  }
  state.livePrompt = livePrompt(loaded.project, take);
  state.customPrompt = fields::textRef(take, "videoPrompt") != nullptr;
  state.role = text(take, "role").value_or("");
  state.mode = text(take, "mode").value_or("");
  return state;
}

std::string takeLivePrompt(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                           const std::string& title, const std::string& text, const std::string& visual,
                           const std::vector<std::string>& silentCharacters, const std::vector<std::string>& objectNames,
                           const std::optional<std::string>& role, const std::optional<std::string>& mode) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const EditedTake edited =
      editedTake(loaded.project, takeID, title, text, visual, silentCharacters, objectNames, role, mode);
  if (edited.linksChanged) return NativeScriptPlan::refreshedPrompt(loaded.project, edited.take);
  return livePrompt(loaded.project, edited.take);
}

NativeTakeSaveResult saveTakeDetails(NativeEngine& engine, const std::string& chapterID, const Take& take,
                                     const std::string& title, const std::string& text, const std::string& visual,
                                     const std::vector<std::string>& silentCharacters,
                                     const std::vector<std::string>& objectNames, const std::optional<std::string>& prompt,
                                     const std::optional<std::string>& role, const std::optional<std::string>& mode,
                                     bool updatePrompt) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  const std::size_t index = takeIndex(loaded.project, take.id);
  const Take stored = loaded.project["shots"][index].get<Take>();
  if (stored.renderLocked.value_or(false)) throw NativeFailure("Unlock the take before editing it.");
  Take shown = take;
  shown.newVoice.reset();
  shown.keyframeStale.reset();
  if (!(stored == shown)) throw NativeFailure("This take changed. Refresh before saving.");

  EditedTake edited =
      editedTake(loaded.project, take.id, title, text, visual, silentCharacters, objectNames, role, mode);
  NativeTakeSaveResult result;
  result.voiceChanged = edited.voiceChanged;
  if (edited.voiceChanged) {
    if (auto original = originalRecording(engine, chapterID, loaded.project, edited.take)) {
      Document renders = listOf(loaded.project, "renderJobs");
      restoreOriginal(edited.take, *original, renders);
      loaded.project["renderJobs"] = std::move(renders);
      result.restoredOriginal = true;
    }
  }
  if (prompt && !platform::Text::trimmed(*prompt).empty()) {
    edited.take["videoPrompt"] = NativeScriptPlan::bindPrompt(loaded.project, edited.take, *prompt, false);
  } else if (updatePrompt && edited.linksChanged) {
    edited.take["videoPrompt"] = NativeScriptPlan::refreshedPrompt(loaded.project, edited.take);
  }
  const Document saved = edited.take;
  storeEdited(loaded.project, index, std::move(edited.take));
  save(engine, loaded.project, loaded.revision);

  result.hasAudio = fields::textRef(saved, "clip") != nullptr;
  if (result.voiceChanged && result.hasAudio) {
    try {
      const std::vector<std::string> takeIDs = {take.id};
      result.canConvert = !takesToConvert(loaded.project, {fields::text(saved, "role").value_or("")}, takeIDs).todo.empty();
    } catch (const std::exception&) {
      result.canConvert = false;
    }
  }
  return result;
}

void setTakeLinks(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::vector<std::string>& characters, const std::vector<std::string>& objects) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  const std::size_t index = takeIndex(loaded.project, takeID);
  const Document& stored = loaded.project["shots"][index];
  if (fields::isTrue(stored, "renderLocked")) throw NativeFailure("Unlock the take before changing its links.");

  // The speaker never appears silently in their own take, whether seen speaking or not.
  const std::string speakerKey = nameKeyOf(stored, "role");
  std::vector<std::string> silent;
  for (const std::string& name : characters) {
    if (NativeKeyframes::name(name) != speakerKey) silent.push_back(name);
  }
  EditedTake edited = editedTake(loaded.project, takeID, text(stored, "title").value_or(""),
                                 text(stored, "text").value_or(""), text(stored, "visual").value_or(""), silent,
                                 objects, std::nullopt, std::nullopt);
  if (!edited.linksChanged) return;
  edited.take["videoPrompt"] = NativeScriptPlan::refreshedPrompt(loaded.project, edited.take);
  storeEdited(loaded.project, index, std::move(edited.take));
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

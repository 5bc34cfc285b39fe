#include "VellumbrightCore/Cast/SubjectSwaps.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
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

using Renames = std::map<std::string, std::string>;  // name key of the old name -> new name

// What every chosen take is rewritten with, made once from checked swaps.
struct SwapTables {
  Renames characters;
  Renames objects;
  Renames combined;
  std::vector<std::string> combinedOrder;  // keys of `combined` in swap order
  // Sheet id of a replaced subject -> its successor's sheet id, or none to drop it.
  std::unordered_map<std::string, std::optional<std::string>> sheets;
};

SwapTables checkedSwaps(const Document& chapter, const std::vector<NativeSubjectSwap>& swaps) {
  SwapTables tables;
  for (const NativeSubjectSwap& swap : swaps) {
    const std::string fromKey = NativeKeyframes::name(swap.from);
    // An empty name would match every take without a speaker and every word boundary.
    if (fromKey.empty()) throw NativeFailure("Choose what to change.");
    if (swap.kind != "character" && swap.kind != "object") throw NativeFailure("Choose characters or objects.");
    const std::string toKey = NativeKeyframes::name(swap.to);
    std::optional<std::string> replacement;
    for (const Document& entry : listOf(chapter, swap.kind == "character" ? "characters" : "objects")) {
      const std::string* name = fields::textRef(entry, "name");
      if (name && NativeKeyframes::name(*name) == toKey) {
        replacement = *name;
        break;
      }
    }
    if (!replacement) {
      throw NativeFailure("Choose a " + swap.kind + " from this chapter to change " + swap.from + " to.");
    }
    if (NativeKeyframes::name(*replacement) == fromKey) {
      throw NativeFailure("Change " + swap.from + " to a different " + swap.kind + ".");
    }
    if (tables.combined.count(fromKey)) {
      throw NativeFailure(swap.from + " is changed twice. Keep one change for each.");
    }
    (swap.kind == "character" ? tables.characters : tables.objects)[fromKey] = *replacement;
    tables.combined[fromKey] = *replacement;
    tables.combinedOrder.push_back(fromKey);
    if (auto sheet = subjectLinks::singleImage(chapter, swap.kind, swap.from)) {
      tables.sheets[*sheet] = subjectLinks::singleImage(chapter, swap.kind, *replacement);
    }
  }
  return tables;
}

// Matches any of the old names as a whole word, longer names first so that a name is not cut
// short by another it begins with.
platform::Regex directionsPattern(const SwapTables& tables) {
  std::string alternatives;
  for (const std::string& key : subjectLinks::longestFirst(tables.combinedOrder)) {
    if (!alternatives.empty()) alternatives += "|";
    alternatives += platform::Text::escapedPattern(key);
  }
  return platform::Regex("(?<![\\p{L}\\p{N}])(?:" + alternatives + ")(?![\\p{L}\\p{N}])",
                         platform::Regex::caseInsensitive);
}

// The names with the renamed ones in their new spelling, each name key once (the first stays).
Document renamedList(const Document& names, const Renames& renames) {
  Document result = Document::array();
  std::unordered_set<std::string> seen;
  for (const Document& name : names) {
    const auto found = renames.find(NativeKeyframes::name(name));
    Document now = found == renames.end() ? name : Document(found->second);
    if (seen.insert(NativeKeyframes::name(now)).second) result.push_back(std::move(now));
  }
  return result;
}

// Every mention replaced in one pass, from the last to the first so earlier offsets hold.
std::string renamedDirections(const std::string& visual, const platform::Regex& pattern, const Renames& renames) {
  std::vector<platform::Regex::Match> matches = pattern.matches(visual);
  std::string result = visual;
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    const auto found = renames.find(NativeKeyframes::name(match->text));
    if (found != renames.end()) result.replace(match->start, match->end - match->start, found->second);
  }
  return result;
}

bool sameValue(const Document& before, const Document& after, const char* key) {
  const auto was = before.find(key);
  const auto now = after.find(key);
  if (was == before.end() || now == after.end()) return (was == before.end()) == (now == after.end());
  return *was == *now;
}

// A list the take did not have stays absent while it would be empty.
void putList(Document& copy, const Document& loaded, const char* key, Document list) {
  if (!loaded.contains(key) && list.empty()) {
    copy.erase(key);
  } else {
    copy[key] = std::move(list);
  }
}

std::string progressLabel(const Document& take) {
  const std::int64_t number = fields::integer(take, "number").value_or(0);
  return "Take " + std::to_string(number) + " \xC2\xB7 " + text(take, "title").value_or("Take");
}

}  // namespace

NativeSubjectSwapResult replaceSubjects(NativeEngine& engine, const std::string& chapterID,
                                        const std::vector<std::string>& takeIDs, const std::vector<NativeSubjectSwap>& swaps,
                                        bool renameInDirections, bool updatePrompt,
                                        const SubjectSwapProgress& progress, std::stop_token stop) {
  auto lock = engine.serialise();
  engine.heartbeat();
  if (swaps.empty()) throw NativeFailure("Choose what to change.");
  LoadedChapter loaded = load(engine, chapterID);
  const Document& chapter = loaded.project;
  const SwapTables tables = checkedSwaps(chapter, swaps);
  const platform::Regex pattern = directionsPattern(tables);

  const Document& frames = listOf(chapter, "keyframes");
  const NativeKeyframes::VersionsByTake versions(frames);
  const Document& shots = listOf(chapter, "shots");
  const std::unordered_set<std::string> wanted(takeIDs.begin(), takeIDs.end());
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const std::string* id = fields::textRef(shots[i], "id");
    if (id && wanted.count(*id)) chosen.push_back(i);
  }
  const auto total = static_cast<std::int64_t>(chosen.size());
  // Others may use the engine while the caller is told how far the swap got; the save's
  // revision check catches a change they make to this chapter meanwhile.
  auto tell = [&](std::int64_t done, const std::string& label) {
    if (!progress) return;
    const bool owned = lock.owns_lock();
    if (owned) lock.unlock();
    progress(done, total, label);
    if (owned) lock.lock();
  };

  NativeSubjectSwapResult result;
  std::vector<std::pair<std::size_t, Document>> edits;
  std::optional<Document> renders;  // the chapter's render records, once a recording is restored
  const std::string at = platform::Clock::iso8601(engine.now());
  for (std::size_t position = 0; position < chosen.size(); ++position) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    const Document& take = shots[chosen[position]];
    tell(static_cast<std::int64_t>(position), progressLabel(take));

    Document copy = take;
    bool speakerChanged = false;
    const auto speaker = tables.characters.find(NativeKeyframes::name(take.contains("role") ? take["role"] : Document()));
    if (speaker != tables.characters.end()) {
      copy["role"] = speaker->second;
      speakerChanged = true;
    }
    Document silent = renamedList(listOf(take, "silentCharacters"), tables.characters);
    if (fields::textIs(copy, "mode", "DIALOGUE")) {
      const std::string speakerKey = NativeKeyframes::name(copy.contains("role") ? copy["role"] : Document());
      Document kept = Document::array();
      for (Document& name : silent) {
        if (NativeKeyframes::name(name) != speakerKey) kept.push_back(std::move(name));
      }
      silent = std::move(kept);
    }
    putList(copy, take, "silentCharacters", std::move(silent));
    putList(copy, take, "objectNames", renamedList(listOf(take, "objectNames"), tables.objects));
    Document ids = Document::array();
    std::unordered_set<std::string> seenIDs;
    for (const Document& id : listOf(take, "referenceIds")) {
      Document now = id;
      if (id.is_string()) {
        const auto mapped = tables.sheets.find(id.get<std::string>());
        if (mapped != tables.sheets.end()) {
          if (!mapped->second) continue;
          now = *mapped->second;
        }
      }
      if (!now.is_string() || seenIDs.insert(now.get<std::string>()).second) ids.push_back(std::move(now));
    }
    putList(copy, take, "referenceIds", std::move(ids));
    if (renameInDirections) {
      if (const std::string* visual = fields::textRef(take, "visual")) {
        copy["visual"] = renamedDirections(*visual, pattern, tables.combined);
      }
    }

    bool changed = false;
    for (const char* key : {"role", "silentCharacters", "objectNames", "referenceIds", "visual"}) {
      if (!sameValue(take, copy, key)) changed = true;
    }
    if (!changed) continue;
    if (fields::isTrue(take, "renderLocked")) {
      result.locked.push_back(fields::integer(take, "number").value_or(0));
      continue;
    }
    if (speakerChanged) {
      if (auto original = originalRecording(engine, chapterID, chapter, copy)) {
        if (!renders) renders = listOf(chapter, "renderJobs");
        restoreOriginal(copy, *original, *renders);
        ++result.restored;
      }
    }
    if (updatePrompt) copy["videoPrompt"] = NativeScriptPlan::refreshedPrompt(chapter, copy);
    copy["reviewed"] = false;
    const Document* opening = NativeKeyframes::selectedFrame(take, versions);
    const Document* closing = NativeScenes::endFrame(take, versions);
    const auto frameID = [](const Document* frame) {
      const std::string* id = frame ? fields::textRef(*frame, "id") : nullptr;
      return id ? Document(*id) : Document(nullptr);
    };
    copy["subjectChange"] = {{"keyframeId", frameID(opening)}, {"endKeyframeId", frameID(closing)}, {"at", at}};
    const std::string id = text(copy, "id").value_or("");
    result.changed.push_back(id);
    if (speakerChanged && fields::textRef(copy, "clip")) {
      result.speakerTakes.push_back(id);
      const std::string role = text(copy, "role").value_or("");
      if (std::find(result.speakers.begin(), result.speakers.end(), role) == result.speakers.end()) {
        result.speakers.push_back(role);
      }
    }
    edits.emplace_back(chosen[position], std::move(copy));
  }

  if (stop.stop_requested()) throw platform::TaskCancelled();
  tell(total, "Saving\xE2\x80\xA6");
  // The caller may have stopped the swap while it was being told.
  if (stop.stop_requested()) throw platform::TaskCancelled();
  if (result.changed.empty()) {
    NativeSubjectSwapResult lockedOnly;
    lockedOnly.locked = std::move(result.locked);
    return lockedOnly;
  }

  Document saved = std::move(loaded.project);
  Document& savedShots = saved["shots"];
  for (auto& [index, copy] : edits) savedShots[index] = std::move(copy);
  if (renders) saved["renderJobs"] = std::move(*renders);
  const std::set<std::string> changedIDs(result.changed.begin(), result.changed.end());
  Document queue = Document::array();
  for (const Document& entry : listOf(saved, "queue")) {
    if (!changedIDs.count(text(entry, "shotId").value_or(""))) queue.push_back(entry);
  }
  saved["queue"] = std::move(queue);
  save(engine, saved, loaded.revision);

  if (!result.speakerTakes.empty()) {
    try {
      for (const auto& [take, voice] : takesToConvert(saved, result.speakers, result.speakerTakes).todo) {
        result.convertible.push_back(text(take, "id").value_or(""));
      }
    } catch (const std::exception&) {
      result.convertible.clear();
    }
  }
  return result;
}

NativeSubjectSwapResult replaceSubject(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<std::string>& takeIDs, const std::string& kind,
                                       const std::string& from, const std::string& to, bool renameInDirections) {
  return replaceSubjects(engine, chapterID, takeIDs, {NativeSubjectSwap{kind, from, to}}, renameInDirections, true);
}

}  // namespace vb

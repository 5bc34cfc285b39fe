/*
 * Saves a run's copy of a chapter without losing what was stored since the run last loaded or
 * saved it. The revision in the row decides: if it equals the base's, the copy is saved as it is;
 * otherwise a three-way merge of run, stored and base comes first. Checkpoints of response ids
 * load the chapter, change one entry and go through the same save, under one lock.
 */
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"

namespace vb {
namespace {

constexpr const char* notFound = "Chapter not found. It may have been deleted.";

bool runStateKey(const std::string& key) {
  return key == "job" || key == "directionJob" || key == "sceneJob" || key == "scriptParts";
}

// The value under `key`, with absence told apart from null.
const Document* valueAt(const Document& document, const std::string& key) {
  if (!document.is_object()) return nullptr;
  auto found = document.find(key);
  return found == document.end() ? nullptr : &*found;
}

// Two absent values are equal, but an absent key differs from one holding null, so adding or
// removing a key counts as a change.
bool same(const Document* a, const Document* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// The run's copy merged into what another window stored since the run's base.
Document merged(const Document& run, const Document& stored, const Document& base) {
  std::set<std::string> keys;
  for (const Document* each : {&run, &stored, &base})
    if (each->is_object())
      for (auto item = each->begin(); item != each->end(); ++item) keys.insert(item.key());
  Document result = Document::object();
  for (const std::string& key : keys) {
    const Document* mine = valueAt(run, key);
    const Document* theirs = valueAt(stored, key);
    const Document* before = valueAt(base, key);
    const Document* chosen = nullptr;
    if (runStateKey(key)) {
      chosen = mine;
    } else {
      bool runChanged = !same(mine, before);
      bool storedChanged = !same(theirs, before);
      // Both sides making the same change is no conflict. With base style A, run B and stored B,
      // the merge goes on with B.
      if (runChanged && storedChanged && !same(mine, theirs))
        throw NativeFailure("Chapter changed in another window. Refresh before saving.");
      chosen = runChanged ? mine : theirs;
    }
    // A key that the winning side removed has no value here and so stays out of the result.
    if (chosen) result[key] = *chosen;
  }
  return result;
}

}  // namespace

void persistScript(NativeEngine& engine, Document& document, ScriptSaveBase& base) {
  const std::optional<std::string> id = chapterIdentity(document);
  if (!id) throw NativeFailure(notFound);
  auto lock = engine.serialise();
  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
  std::vector<Document> rows = engine.find("native_projects", Document{{"_id", *id}});
  if (rows.empty()) throw NativeFailure(notFound);
  std::int64_t revision = 0;
  if (auto stored = rows.front().find("revision");
      stored != rows.front().end() && stored->is_number_integer())
    revision = stored->get<std::int64_t>();
  Document saving = document;
  // With base revision 7 and stored revision 9, the merge saves against 9 and the base moves on to
  // 10.
  if (revision != base.revision) {
    LoadedChapter current = load(engine, *id);
    saving = merged(document, current.project, base.document);
    revision = current.revision;
  }
  save(engine, saving, revision);
  // The caller's document and base change only after the save succeeded, so a failure leaves both
  // as they were.
  base.document = saving;
  base.revision = revision + 1;
  document = std::move(saving);
}

void checkpointResponse(NativeEngine& engine, const std::string& chapterID, const std::string& signature,
                        std::int64_t index, const std::string& responseID) {
  // Held from load to save, so no other holder can store the chapter in between; persistScript
  // takes the lock again, so it must be re-entrant.
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document& document = loaded.project;
  Document parts = Document::object();
  if (auto found = document.find("scriptParts"); found != document.end() && found->is_object())
    parts = *found;
  else
    parts = {{"signature", signature}, {"plans", Document::array()}};
  const std::string* saved = fields::textRef(parts, "signature");
  if (!saved || *saved != signature) return;
  Document responses = Document::object();
  if (auto found = parts.find("responses"); found != parts.end() && found->is_object()) responses = *found;
  // Keys are the decimal part index, the same form planSections uses to look up and erase an
  // entry.
  responses[std::to_string(index)] = responseID;
  parts["responses"] = std::move(responses);
  document["scriptParts"] = std::move(parts);
  ScriptSaveBase base{loaded.project, loaded.revision};
  persistScript(engine, document, base);
}

}  // namespace vb

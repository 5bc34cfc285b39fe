#include "VellumbrightCore/Cast/SheetRules.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

bool listsName(const Document& take, const char* key, const std::string& nameKey) {
  for (const Document& name : listOf(take, key)) {
    if (NativeKeyframes::name(name) == nameKey) return true;
  }
  return false;
}

}  // namespace

void validateSheet(const NativeSheetRequest& request) { NativeKeyframes::validateImageSettings(request); }

const Document* currentSheet(const Document& chapter, const std::string& kind, const std::string& nameKey) {
  for (const Document& entry : listOf(chapter, "references")) {
    if (!fields::textIs(entry, "kind", kind)) continue;
    const Document* name = fields::member(entry, "name");
    if (NativeKeyframes::name(name ? *name : Document()) == nameKey) return &entry;
  }
  return nullptr;
}

bool showsSilently(const Document& take, const std::string& nameKey) {
  return listsName(take, "silentCharacters", nameKey);
}

bool showsObject(const Document& take, const std::string& nameKey) { return listsName(take, "objectNames", nameKey); }

std::vector<std::string> defaultSheetTakeIDs(const Document& chapter, const std::string& name) {
  const std::string key = NativeKeyframes::name(name);
  const Document* sheet = currentSheet(chapter, "character", key);
  const std::optional<std::string> sheetID = sheet ? text(*sheet, "id") : std::nullopt;
  std::vector<std::string> ids;
  for (const Document& take : listOf(chapter, "shots")) {
    bool chosen = false;
    if (sheetID) {
      for (const Document& id : listOf(take, "referenceIds")) chosen = chosen || (id.is_string() && id == *sheetID);
    } else {
      const Document* role = fields::member(take, "role");
      chosen = fields::textIs(take, "mode", "DIALOGUE") && NativeKeyframes::name(role ? *role : Document()) == key;
    }
    if (!chosen) continue;
    if (auto id = text(take, "id")) ids.push_back(*id);
  }
  return ids;
}

void bindCharacterSheet(Document& chapter, const Document& sheet, const std::vector<std::string>& takeIDs) {
  if (!chapter.is_object()) chapter = Document::object();
  const std::string sheetID = text(sheet, "id").value_or("");
  const Document* sheetName = fields::member(sheet, "name");
  const std::string key = NativeKeyframes::name(sheetName ? *sheetName : Document());
  const std::set<std::string> chosenIDs(takeIDs.begin(), takeIDs.end());

  Document references = Document::array({sheet});
  for (const Document& entry : listOf(chapter, "references")) {
    if (text(entry, "id") == sheetID) continue;
    references.push_back(entry);
  }
  chapter["references"] = std::move(references);

  std::set<std::string> changed;
  Document shots = listOf(chapter, "shots");
  for (Document& take : shots) {
    if (!take.is_object()) continue;
    const std::string takeID = text(take, "id").value_or("");
    Document refs = listOf(take, "referenceIds");
    const bool has = std::any_of(refs.begin(), refs.end(), [&](const Document& id) { return id == sheetID; });
    const bool silent = showsSilently(take, key);
    const bool chosen = chosenIDs.count(takeID) > 0;
    if (chosen && !silent) {
      if (!has) refs.push_back(sheetID);
    } else if (has) {
      refs.erase(std::remove(refs.begin(), refs.end(), Document(sheetID)), refs.end());
    } else {
      continue;
    }
    changed.insert(takeID);
    take["reviewed"] = false;
    take["referenceIds"] = std::move(refs);
  }
  chapter["shots"] = std::move(shots);

  Document queue = Document::array();
  for (const Document& entry : listOf(chapter, "queue")) {
    if (!changed.count(text(entry, "shotId").value_or(""))) queue.push_back(entry);
  }
  chapter["queue"] = std::move(queue);
}

}  // namespace vb

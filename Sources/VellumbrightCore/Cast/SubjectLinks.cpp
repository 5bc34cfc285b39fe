#include "VellumbrightCore/Cast/SubjectLinks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

using NativeKeyframes::nameKeyOf;

bool speaksIn(const Document& take, const std::string& nameKey) {
  return fields::textIs(take, "mode", "DIALOGUE") && nameKeyOf(take, "role") == nameKey;
}

}  // namespace

void setLinks(Document& chapter, const std::string& kind, const std::string& name, const std::vector<std::string>& takeIDs) {
  const Document& stored = listOf(chapter, "shots");
  std::set<std::string> ids;
  for (const Document& take : stored) {
    if (auto id = text(take, "id")) ids.insert(*id);
  }
  const std::set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  if (chosen.size() != takeIDs.size() ||
      std::any_of(takeIDs.begin(), takeIDs.end(), [&](const std::string& id) { return !ids.count(id); })) {
    throw NativeFailure("Select valid takes.");
  }
  const bool character = kind == "character";
  const std::string key = NativeKeyframes::name(name);
  if (character) {
    for (const Document& take : stored) {
      if (chosen.count(text(take, "id").value_or("")) && speaksIn(take, key)) {
        throw NativeFailure("Speaking takes cannot be marked as silent appearances.");
      }
    }
  }
  const char* listKey = character ? "silentCharacters" : "objectNames";
  std::set<std::string> images;
  if (character) {
    for (const Document& entry : listOf(chapter, "references")) {
      auto id = text(entry, "id");
      if (id && fields::textIs(entry, "kind", "character") && nameKeyOf(entry) == key) images.insert(*id);
    }
  }
  const std::string spelling = platform::Text::trimmed(name);

  std::set<std::string> changed;
  Document shots = stored;
  for (Document& take : shots) {
    if (!take.is_object()) continue;
    const std::string takeID = text(take, "id").value_or("");
    if (character && !speaksIn(take, key)) {
      Document refs = Document::array();
      bool removed = false;
      for (const Document& ref : listOf(take, "referenceIds")) {
        if (ref.is_string() && images.count(ref.get<std::string>())) {
          removed = true;
        } else {
          refs.push_back(ref);
        }
      }
      if (removed) changed.insert(takeID);
      take["referenceIds"] = std::move(refs);
    }
    const Document& before = listOf(take, listKey);
    Document links = Document::array();
    for (const Document& entry : before) {
      if (NativeKeyframes::name(entry) != key) links.push_back(entry);
    }
    if (chosen.count(takeID)) links.push_back(spelling);
    if (links != before) {
      changed.insert(takeID);
      take["reviewed"] = false;
    }
    take[listKey] = std::move(links);
  }
  chapter["shots"] = std::move(shots);

  Document queue = Document::array();
  for (const Document& entry : listOf(chapter, "queue")) {
    if (!changed.count(text(entry, "shotId").value_or(""))) queue.push_back(entry);
  }
  chapter["queue"] = std::move(queue);
}

namespace subjectLinks {

std::vector<std::string> known(const Document& chapter, const std::vector<std::string>& names, const std::string& castKey) {
  std::vector<std::pair<std::string, std::string>> cast;  // key, spelling
  for (const Document& entry : listOf(chapter, castKey)) {
    if (auto name = text(entry, "name")) cast.emplace_back(NativeKeyframes::name(*name), *name);
  }
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    const std::string key = NativeKeyframes::name(name);
    const auto found = std::find_if(cast.begin(), cast.end(), [&](const auto& member) { return member.first == key; });
    if (found == cast.end()) continue;
    if (seen.insert(key).second) result.push_back(found->second);
  }
  return result;
}

std::vector<std::string> speakerSheet(const Document& chapter, const Document& role) {
  const std::string key = NativeKeyframes::name(role);
  const Document* only = nullptr;
  int count = 0;
  for (const Document& entry : listOf(chapter, "references")) {
    if (fields::textIs(entry, "kind", "character") && nameKeyOf(entry) == key) {
      only = &entry;
      ++count;
    }
  }
  if (count != 1) return {};
  if (auto id = text(*only, "id")) return {*id};
  return {};
}

bool keepsReference(const Document& chapter, const std::string& referenceID, const std::set<std::string>& silentKeys) {
  for (const Document& entry : listOf(chapter, "references")) {
    if (!fields::textIs(entry, "id", referenceID)) continue;
    if (!fields::textIs(entry, "kind", "character")) return true;
    return !silentKeys.count(nameKeyOf(entry));
  }
  return true;
}

std::optional<std::string> singleImage(const Document& chapter, const std::string& kind, const std::string& name) {
  const std::string key = NativeKeyframes::name(name);
  const Document* only = nullptr;
  int count = 0;
  for (const Document& entry : listOf(chapter, "references")) {
    if (fields::textIs(entry, "kind", kind) && nameKeyOf(entry) == key) {
      only = &entry;
      ++count;
    }
  }
  if (count != 1) return std::nullopt;
  return text(*only, "id");
}

std::vector<std::string> renamed(const std::vector<std::string>& names, const std::map<std::string, std::string>& renames) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    const auto found = renames.find(NativeKeyframes::name(name));
    const std::string& now = found == renames.end() ? name : found->second;
    if (seen.insert(NativeKeyframes::name(now)).second) result.push_back(now);
  }
  return result;
}

std::vector<std::string> withoutSpeaker(const Document& take, const std::vector<std::string>& silentCharacters) {
  if (!fields::textIs(take, "mode", "DIALOGUE")) return silentCharacters;
  const std::string speaker = nameKeyOf(take, "role");
  std::vector<std::string> result;
  for (const std::string& name : silentCharacters) {
    if (NativeKeyframes::name(name) != speaker) result.push_back(name);
  }
  return result;
}

std::vector<std::string> uniqueReferenceIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) result.push_back(id);
  }
  return result;
}

std::vector<std::string> longestFirst(std::vector<std::string> names) {
  std::vector<std::pair<std::size_t, std::string>> measured;
  for (std::string& name : names) measured.emplace_back(platform::Text::graphemeCount(name), std::move(name));
  std::stable_sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> result;
  for (auto& [length, name] : measured) result.push_back(std::move(name));
  return result;
}

}  // namespace subjectLinks

bool keyframeStale(const Document& take, const Document& frames) {
  if (!take.is_object()) return false;
  auto change = take.find("subjectChange");
  if (change == take.end() || !change->is_object()) return false;

  const Document* opening = NativeKeyframes::selectedFrame(take, frames);
  const auto openingID = opening ? fields::textView(*opening, "id") : std::nullopt;
  if (!openingID) return true;
  if (fields::textView(*change, "keyframeId") == openingID) return true;
  const Document* closing = NativeScenes::endFrame(take, frames);
  const auto closingID = closing ? fields::textView(*closing, "id") : std::nullopt;
  if (!closingID) return false;
  return fields::textView(*change, "endKeyframeId") == closingID;
}

}  // namespace vb

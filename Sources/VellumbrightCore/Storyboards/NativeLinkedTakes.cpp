#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using fields::listOf;
using fields::textRef;

// The normal form of the text under `key`; a missing text reads as the empty one.
std::string nameAt(const Document& record, const char* key) {
  const std::string* value = textRef(record, key);
  return NativeKeyframes::name(value ? std::string_view(*value) : std::string_view());
}

bool anyName(const Document& take, const char* key, const std::string& wanted) {
  const Document& names = listOf(take, key);
  return std::any_of(names.begin(), names.end(),
                     [&](const Document& name) { return name.is_string() && NativeKeyframes::name(name) == wanted; });
}

bool anyReference(const Document& take, const std::unordered_set<std::string>& referenceIDs) {
  if (referenceIDs.empty()) return false;
  const Document& ids = listOf(take, "referenceIds");
  return std::any_of(ids.begin(), ids.end(), [&](const Document& id) {
    return id.is_string() && referenceIDs.count(id.get_ref<const std::string&>());
  });
}

}  // namespace

std::vector<std::string> linkedTakeIDs(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<NativeLinkedAsset>& assets, bool matchAll, bool speakingOnly) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& shots = listOf(loaded.project, "shots");
  const Document& references = listOf(loaded.project, "references");
  if (assets.empty()) return {};

  std::vector<std::unordered_set<std::string>> linked;
  linked.reserve(assets.size());
  for (const NativeLinkedAsset& asset : assets) {
    const std::string key = NativeKeyframes::name(asset.name);
    std::unordered_set<std::string> referenceIDs;
    for (const Document& reference : references) {
      const std::string* kind = textRef(reference, "kind");
      const std::string* id = textRef(reference, "id");
      if (kind && id && *kind == asset.kind && nameAt(reference, "name") == key) referenceIDs.insert(*id);
    }
    std::unordered_set<std::string> takes;
    for (const Document& take : shots) {
      const std::string* id = textRef(take, "id");
      if (!id) continue;
      bool isLinked = false;
      if (asset.kind == "object") {
        isLinked = anyName(take, "objectNames", key) || anyReference(take, referenceIDs);
      } else {
        isLinked = nameAt(take, "role") == key ||
                   (!speakingOnly && (anyName(take, "silentCharacters", key) || anyReference(take, referenceIDs)));
      }
      if (isLinked) takes.insert(*id);
    }
    linked.push_back(std::move(takes));
  }

  std::vector<std::string> result;
  for (const Document& take : shots) {
    const std::string* id = textRef(take, "id");
    if (!id) continue;
    const auto holds = [&](const std::unordered_set<std::string>& takes) { return takes.count(*id) > 0; };
    if (matchAll ? std::all_of(linked.begin(), linked.end(), holds) : std::any_of(linked.begin(), linked.end(), holds)) {
      result.push_back(*id);
    }
  }
  return result;
}

}  // namespace vb

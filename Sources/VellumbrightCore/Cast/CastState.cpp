#include "VellumbrightCore/Cast/CastState.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

using NativeKeyframes::nameKeyOf;

std::vector<std::string> texts(const Document& entry, const char* key) {
  std::vector<std::string> list;
  for (const Document& value : listOf(entry, key)) {
    if (value.is_string()) list.push_back(value.get<std::string>());
  }
  return list;
}

// How many takes list each name key, counting a take once per key.
std::unordered_map<std::string, std::int64_t> takesListing(const Document& shots, const char* key) {
  std::unordered_map<std::string, std::int64_t> counts;
  std::unordered_set<std::string> seen;
  for (const Document& take : shots) {
    seen.clear();
    for (const Document& name : listOf(take, key)) {
      std::string key = NativeKeyframes::name(name);
      if (seen.insert(key).second) ++counts[std::move(key)];
    }
  }
  return counts;
}

}  // namespace

NativeCastState castState(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const Document chapter = load(engine, chapterID).project;
  const ChapterMedia media(engine, chapterID);
  auto resolve = [&](const Document& entry) -> std::optional<std::filesystem::path> {
    const std::string* file = fields::textRef(entry, "file");
    if (!file) return std::nullopt;
    return media.urlIfSafe(*file);
  };

  const Document& shots = listOf(chapter, "shots");
  const Document& references = listOf(chapter, "references");
  const Document& sheets = listOf(chapter, "generatedSheets");

  NativeCastState state;
  std::set<std::string> acceptedIDs;
  // The first character and object image of each name key; later ones never count.
  std::unordered_map<std::string, const Document*> characterImages;
  std::unordered_map<std::string, const Document*> objectImages;
  for (const Document& entry : references) {
    if (auto generated = text(entry, "generatedSheetId")) acceptedIDs.insert(*generated);
    if (fields::textIs(entry, "kind", "character")) characterImages.emplace(nameKeyOf(entry), &entry);
    if (fields::textIs(entry, "kind", "object")) objectImages.emplace(nameKeyOf(entry), &entry);
  }

  std::vector<std::string> sheetKeys;
  sheetKeys.reserve(sheets.size());
  for (const Document& entry : sheets) {
    NativeGeneratedSheet sheet;
    sheet.id = text(entry, "id").value_or("");
    sheet.name = text(entry, "name").value_or("");
    sheet.file = resolve(entry);
    sheet.createdAt = text(entry, "createdAt").value_or("");
    sheet.model = text(entry, "model");
    sheet.quality = text(entry, "quality");
    sheet.notes = text(entry, "notes").value_or("");
    if (const Document* ids = fields::member(entry, "styleIds"); ids && ids->is_array()) {
      sheet.styleIDs = texts(entry, "styleIds");
    }
    sheet.pg13 = fields::isTrue(entry, "pg13");
    sheet.accepted = acceptedIDs.count(sheet.id) > 0;
    state.generatedSheets.push_back(std::move(sheet));
    sheetKeys.push_back(nameKeyOf(entry));
  }

  std::unordered_map<std::string, std::int64_t> spoken;
  for (const Document& take : shots) ++spoken[nameKeyOf(take, "role")];
  const auto silent = takesListing(shots, "silentCharacters");
  const auto linked = takesListing(shots, "objectNames");
  auto count = [](const std::unordered_map<std::string, std::int64_t>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? std::int64_t{0} : found->second;
  };

  for (const Document& entry : listOf(chapter, "characters")) {
    NativeCastCharacter character;
    character.name = text(entry, "name").value_or("");
    const std::string key = NativeKeyframes::name(character.name);
    if (const auto found = characterImages.find(key); found != characterImages.end()) {
      character.sheetReferenceID = text(*found->second, "id");
      character.acceptedSheetID = text(*found->second, "generatedSheetId");
      character.sheet = resolve(*found->second);
    }
    std::string acceptedAt;
    if (character.acceptedSheetID) {
      for (const NativeGeneratedSheet& sheet : state.generatedSheets) {
        if (sheet.id == *character.acceptedSheetID) {
          acceptedAt = sheet.createdAt;
          break;
        }
      }
    }
    for (std::size_t i = state.generatedSheets.size(); i-- > 0;) {
      const NativeGeneratedSheet& sheet = state.generatedSheets[i];
      if (sheetKeys[i] == key && !sheet.accepted && sheet.createdAt != acceptedAt && sheet.createdAt > acceptedAt) {
        character.pendingSheet = sheet;
        break;
      }
    }
    character.description = text(entry, "description").value_or("");
    character.voice = text(entry, "voice").value_or("");
    character.spokenTakes = count(spoken, key);
    character.silentAppearances = count(silent, key);
    character.chosenVoice = NativeVoiceCasting::chosen(entry);
    const Document* traits = fields::member(entry, "voiceTraits");
    character.voiceTraits = NativeVoiceCasting::publicTraits(traits ? *traits : Document());
    state.characters.push_back(std::move(character));
  }

  for (const Document& entry : listOf(chapter, "objects")) {
    NativeCastObject object;
    object.name = text(entry, "name").value_or("");
    const std::string key = NativeKeyframes::name(object.name);
    if (const auto found = objectImages.find(key); found != objectImages.end()) {
      object.sheet = resolve(*found->second);
      object.objectSheet = fields::isTrue(*found->second, "objectSheet");
    }
    object.description = text(entry, "description").value_or("");
    object.linkedTakes = count(linked, key);
    state.objects.push_back(std::move(object));
  }

  state.styles = NativeStyleReference::styles(
      references, [&](const std::string& name) -> std::optional<std::filesystem::path> { return media.urlIfSafe(name); });

  for (const Document& entry : shots) {
    const auto id = text(entry, "id");
    if (!id) continue;
    NativeCastTake take;
    take.id = *id;
    take.number = fields::integral(entry, "number").value_or(0);
    take.title = text(entry, "title").value_or("");
    take.role = text(entry, "role").value_or("");
    take.mode = text(entry, "mode").value_or("");
    take.silentCharacters = texts(entry, "silentCharacters");
    take.objectNames = texts(entry, "objectNames");
    take.referenceIDs = texts(entry, "referenceIds");
    take.keyframeLocked = fields::isTrue(entry, "keyframeLocked");
    state.takes.push_back(std::move(take));
  }
  state.scriptModel = text(chapter, "scriptModel").value_or("gpt-6.1-sol");
  return state;
}

}  // namespace vb

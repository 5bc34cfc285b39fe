#include "VellumbrightCore/Cast/SheetAcceptance.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Cast/CastFiles.hpp"
#include "VellumbrightCore/Cast/CastState.hpp"
#include "VellumbrightCore/Cast/SheetRules.hpp"
#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

constexpr const char* notASheet = "Use a PNG, JPEG or WebP character sheet under 10 MB.";

const Document* characterNamed(const Document& chapter, const std::string& name) {
  for (const Document& entry : listOf(chapter, "characters")) {
    if (fields::textIs(entry, "name", name)) return &entry;
  }
  return nullptr;
}

// The id the new sheet entry takes: that of the character's sheet found by exactly its name.
std::string sheetIDFor(NativeEngine& engine, const Document& chapter, const std::string& name) {
  for (const Document& entry : listOf(chapter, "references")) {
    if (fields::textIs(entry, "kind", "character") && fields::textIs(entry, "name", name)) {
      if (auto id = text(entry, "id")) return *id;
      break;
    }
  }
  return keyframeFiles::newID(engine);
}

}  // namespace

std::vector<std::string> defaultSheetTakes(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  return defaultSheetTakeIDs(load(engine, chapterID).project, name);
}

std::vector<std::string> acceptPendingSheets(NativeEngine& engine, const std::string& chapterID) {
  std::vector<std::string> accepted;
  for (const NativeCastCharacter& character : castState(engine, chapterID).characters) {
    if (!character.pendingSheet) continue;
    const std::vector<std::string> takes = defaultSheetTakes(engine, chapterID, character.name);
    acceptCharacterSheet(engine, chapterID, character.pendingSheet->id, takes);
    accepted.push_back(character.name);
  }
  return accepted;
}

void acceptCharacterSheet(NativeEngine& engine, const std::string& chapterID, const std::string& sheetID,
                          const std::vector<std::string>& takeIDs) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  const Document& sheets = listOf(loaded.project, "generatedSheets");
  const auto sheet = std::find_if(sheets.begin(), sheets.end(),
                                  [&](const Document& entry) { return fields::textIs(entry, "id", sheetID); });
  const std::optional<std::string> name = sheet == sheets.end() ? std::nullopt : text(*sheet, "name");
  if (!name || !characterNamed(loaded.project, *name)) {
    throw NativeFailure("Generated sheet not found for the current cast.");
  }
  std::set<std::string> takes;
  for (const Document& take : listOf(loaded.project, "shots")) {
    if (auto id = text(take, "id")) takes.insert(*id);
  }
  for (const std::string& id : takeIDs) {
    if (!takes.count(id)) throw NativeFailure("Select valid takes.");
  }
  const Document entry = {{"id", sheetIDFor(engine, loaded.project, *name)},
                          {"kind", "character"},
                          {"name", *name},
                          {"file", sheet->contains("file") ? sheet->at("file") : Document("")},
                          {"mime", sheet->contains("mime") ? sheet->at("mime") : Document("image/png")},
                          {"originalName", sheet->contains("originalName") ? sheet->at("originalName") : Document("")},
                          {"description", sheet->contains("direction") ? sheet->at("direction") : Document("")},
                          {"generatedSheetId", sheetID}};
  bindCharacterSheet(loaded.project, entry, takeIDs);
  save(engine, loaded.project, loaded.revision);
}

void uploadCharacterSheet(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                          const std::filesystem::path& file, const std::vector<std::string>& takeIDs) {
  engine.heartbeat();
  // One open handle, read at most one byte past the limit: the size checked is the size read.
  const std::optional<std::string> bytes = keyframeFiles::readLimited(file);
  if (!bytes) throw NativeFailure(notASheet);
  const std::optional<std::string> type = NativeKeyframes::imageType(*bytes);
  if (!type) throw NativeFailure(notASheet);

  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  const Document* character = characterNamed(loaded.project, name);
  if (!character) throw NativeFailure("Choose a character discovered in this chapter.");
  const std::string description =
      platform::Text::graphemePrefix(text(*character, "description").value_or(""), 2000);
  const std::string media = keyframeFiles::newID(engine) + "." + castFiles::extension(*type);
  castFiles::write(engine, chapterID, media, *bytes);
  try {
    const Document entry = {{"id", sheetIDFor(engine, loaded.project, name)},
                            {"kind", "character"},
                            {"name", name},
                            {"description", description},
                            {"mime", *type},
                            {"originalName", file.filename().string()},
                            {"file", media}};
    bindCharacterSheet(loaded.project, entry, takeIDs);
    Document files = Document::array({media});
    for (const Document& listed : listOf(loaded.project, "nativeArchiveFiles")) files.push_back(listed);
    loaded.project["nativeArchiveFiles"] = std::move(files);
    save(engine, loaded.project, loaded.revision);
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, media);
    throw;
  }
}

void editCharacterDescription(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                              const std::string& description) {
  auto lock = engine.serialise();
  engine.heartbeat();
  if (platform::Text::graphemeCount(description) > 4000) throw NativeFailure("Use up to 4,000 characters.");
  LoadedChapter loaded = load(engine, chapterID);
  Document characters = listOf(loaded.project, "characters");
  const auto found = std::find_if(characters.begin(), characters.end(),
                                  [&](const Document& entry) { return fields::textIs(entry, "name", name); });
  if (found == characters.end()) throw NativeFailure("Character not found.");
  (*found)["description"] = description;
  loaded.project["characters"] = std::move(characters);
  save(engine, loaded.project, loaded.revision);
}

void setCharacterAppearances(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                             const std::vector<std::string>& takeIDs) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  const std::string key = NativeKeyframes::name(name);
  const Document& characters = listOf(loaded.project, "characters");
  const bool known = std::any_of(characters.begin(), characters.end(), [&](const Document& entry) {
    const Document* stored = fields::member(entry, "name");
    return NativeKeyframes::name(stored ? *stored : Document()) == key;
  });
  if (!known) throw NativeFailure("Character not found.");
  setLinks(loaded.project, "character", name, takeIDs);
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

/*
 * Lists a chapter's references as assets and saves edited descriptions. A character's description
 * can be stored both in `references` and in `characters`; reading prefers the second and editing
 * writes both, which keeps them in step. An edit lists the assets again from the freshly loaded
 * chapter and goes ahead only if the description the caller saw is still the one shown.
 */
#include "VellumbrightCore/Library/ChapterAssets.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

// The object entries of a list; none when it is absent or not a list.
std::vector<const Document*> entriesOf(const Document& project, const char* key) {
  std::vector<const Document*> entries;
  auto found = project.find(key);
  if (found == project.end() || !found->is_array()) return entries;
  for (const Document& entry : *found) {
    if (entry.is_object()) entries.push_back(&entry);
  }
  return entries;
}

// The first object entry of the list `key` whose text field `field` equals `value`.
Document* firstEntry(Document& project, const char* key, const char* field, const std::string& value) {
  auto found = project.find(key);
  if (found == project.end() || !found->is_array()) return nullptr;
  for (Document& entry : *found) {
    // An entry without the field yields none, which differs from any string, even an empty
    // `value`.
    if (entry.is_object() && fields::text(entry, field) == value) return &entry;
  }
  return nullptr;
}

std::vector<NativeAsset> listAssets(NativeEngine& engine, const std::string& chapterID, const Document& project) {
  const std::vector<const Document*> characters = entriesOf(project, "characters");
  const ChapterMedia media(engine, chapterID);
  std::vector<NativeAsset> list;
  for (const Document* reference : entriesOf(project, "references")) {
    const Document& entry = *reference;
    NativeAsset asset;
    asset.name = fields::text(entry, "name").value_or("Asset");
    asset.kind = fields::text(entry, "kind").value_or("object");
    std::optional<std::string> description;
    if (asset.kind == "character") {
      for (const Document* character : characters) {
        // The first character of that name decides, even if it has no description; the reference's
        // own text is then used.
        if (fields::text(*character, "name") == asset.name) {
          description = fields::text(*character, "description");
          break;
        }
      }
    }
    asset.description = description ? *description : fields::text(entry, "description").value_or("");
    // A reference without an id is listed under its name.
    asset.id = fields::text(entry, "id").value_or(asset.name);
    if (auto name = fields::text(entry, "file")) asset.file = media.urlIfSafe(*name);
    list.push_back(std::move(asset));
  }
  return list;
}

}  // namespace

std::vector<NativeAsset> assets(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  return listAssets(engine, chapterID, load(engine, chapterID).project);
}

void editAsset(NativeEngine& engine, const std::string& chapterID, const NativeAsset& asset, const std::string& description) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  // Comparing the shown description instead of the revision lets an edit through when only other
  // parts of the chapter changed. An asset that is no longer listed leaves this false and is
  // refused with the same message.
  bool current = false;
  for (const NativeAsset& listed : listAssets(engine, chapterID, loaded.project)) {
    if (listed.id == asset.id) {
      current = listed.description == asset.description;
      break;
    }
  }
  if (!current) throw NativeFailure("This description changed. Refresh before saving.");

  Document* reference = firstEntry(loaded.project, "references", "id", asset.id);
  if (!reference) throw NativeFailure("Asset no longer exists.");
  (*reference)["description"] = description;

  // Changing the reference alone would have no visible effect, because `listAssets` shows the
  // character's description first. Kind and name are taken from the caller's `asset`.
  if (asset.kind == "character") {
    if (Document* character = firstEntry(loaded.project, "characters", "name", asset.name)) {
      (*character)["description"] = description;
    } else if (!loaded.project.contains("characters")) {
      // Only an empty list is created. No character is added, so the description is then read from
      // the reference.
      loaded.project["characters"] = Document::array();
    }
  }
  // The revision from the load above guards against a save made in between.
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb

#include "VellumbrightCore/Books/NativeCastImport.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Cast/CastFiles.hpp"
#include "VellumbrightCore/Cast/CastMedia.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"

namespace vb {

namespace {

constexpr std::size_t maxItemsOfAKind = 200;

using NativeKeyframes::nameKeyOf;

const char* castKey(const std::string& kind) { return kind == "object" ? "objects" : "characters"; }

// The first entry of the list whose name has the key; entries of the list that are not entries
// are passed over.
const Document* firstNamed(const Document& list, const std::string& key) {
  for (const Document& entry : list)
    if (entry.is_object() && nameKeyOf(entry) == key) return &entry;
  return nullptr;
}

const Document* firstReference(const Document& references, const std::string& kind, const std::string& key) {
  for (const Document& reference : references)
    if (reference.is_object() && fields::textIs(reference, "kind", kind) && nameKeyOf(reference) == key) return &reference;
  return nullptr;
}

// `list` without its entries that `drop` picks; a stray value that is not an entry stays.
template <class Drop>
Document without(const Document& list, Drop drop) {
  Document kept = Document::array();
  for (const Document& element : list)
    if (!element.is_object() || !drop(element)) kept.push_back(element);
  return kept;
}

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::string NativeCastImportItem::id() const { return kind + ":" + NativeKeyframes::name(name); }

std::vector<NativeCastImportItem> castImportCandidates(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const Document receiving = load(engine, chapterID).project;
  const std::optional<std::string> bookID = fields::text(receiving, "bookId");
  if (!bookID) return {};

  struct Source {
    std::string id;
    std::string name;
    Document document;
    std::string createdAt;
  };
  std::vector<Source> sources;
  for (const Chapter& chapter : chapters(engine)) {
    if (chapter.id == chapterID || chapter.bookId != bookID) continue;
    Document document;
    try {
      document = load(engine, chapter.id).project;
    } catch (const std::exception&) {
      continue;  // a chapter that cannot be read offers nothing
    }
    std::string createdAt = fields::text(document, "createdAt").value_or("");
    sources.push_back({chapter.id, chapter.chapter, std::move(document), std::move(createdAt)});
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.createdAt > b.createdAt; });

  std::set<std::string> present;
  for (const char* key : {"characters", "objects"})
    for (const Document& entry : fields::listOf(receiving, key))
      if (entry.is_object()) present.insert(nameKeyOf(entry));

  std::vector<NativeCastImportItem> items;
  std::map<std::string, std::size_t> places;
  for (const Source& source : sources) {
    const Document& references = fields::listOf(source.document, "references");
    for (const std::string kind : {"character", "object"}) {
      for (const Document& entry : fields::listOf(source.document, castKey(kind))) {
        const std::string* name = fields::textRef(entry, "name");
        if (!name) continue;
        const std::string key = NativeKeyframes::name(*name);
        if (present.count(key)) continue;
        NativeCastImportItem item{kind, *name, fields::text(entry, "description").value_or(""), source.id, source.name,
                                  std::nullopt};
        if (const Document* reference = firstReference(references, kind, key))
          if (const std::string* file = fields::textRef(*reference, "file"))
            item.image = mediaURLIfSafe(engine, source.id, *file);
        const auto [place, fresh] = places.try_emplace(item.id(), items.size());
        if (fresh) items.push_back(std::move(item));
        else if (!items[place->second].image && item.image) items[place->second] = std::move(item);
      }
    }
  }

  const platform::LocalizedOrder order;
  std::stable_sort(items.begin(), items.end(), [&order](const NativeCastImportItem& a, const NativeCastImportItem& b) {
    if (a.kind != b.kind) return a.kind == "character";
    return order.compare(a.name, b.name) < 0;
  });
  return items;
}

void importCast(NativeEngine& engine, const std::string& chapterID, const std::vector<NativeCastImportItem>& items) {
  auto lock = engine.serialise();
  engine.heartbeat();
  const auto objectItems = static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const NativeCastImportItem& item) { return item.kind == "object"; }));
  if (objectItems > maxItemsOfAKind || items.size() - objectItems > maxItemsOfAKind)
    throw NativeFailure("Choose up to 200 characters and 200 objects.");

  LoadedChapter loaded = load(engine, chapterID);
  const std::optional<std::string> bookID = fields::text(loaded.project, "bookId");
  if (!bookID) throw NativeFailure("This chapter is not in a book.");
  std::set<std::string> identities;
  for (const NativeCastImportItem& item : items)
    if (!identities.insert(item.id()).second) throw NativeFailure("Choose one source for each character or object.");

  Document cast = {{"characters", fields::listOf(loaded.project, "characters")},
                   {"objects", fields::listOf(loaded.project, "objects")}};
  Document references = fields::listOf(loaded.project, "references");
  Document archive = fields::listOf(loaded.project, "nativeArchiveFiles");

  std::vector<std::string> written;
  try {
    for (const NativeCastImportItem& item : items) {
      const NativeFailure elsewhere("Choose characters and objects from another chapter in this book.");
      if (item.sourceChapterID == chapterID) throw elsewhere;
      Document source;
      try {
        source = load(engine, item.sourceChapterID).project;
      } catch (const std::exception&) {
        throw elsewhere;
      }
      if (fields::text(source, "bookId") != bookID) throw elsewhere;

      const std::string key = NativeKeyframes::name(item.name);
      const char* listKey = castKey(item.kind);
      const Document* entry = firstNamed(fields::listOf(source, listKey), key);
      if (!entry) throw NativeFailure(item.sourceChapter + " no longer has " + item.name + ".");
      if (item.kind == "object" && firstNamed(cast["characters"], key))
        throw NativeFailure("An object cannot have the same name as a character (" + item.name + ").");

      Document copy = *entry;
      copy["importedFromChapter"] = item.sourceChapterID;
      const auto named = [&key](const Document& element) { return nameKeyOf(element) == key; };
      Document list = without(cast[listKey], named);
      list.push_back(copy);
      cast[listKey] = std::move(list);

      const Document* reference = firstReference(fields::listOf(source, "references"), item.kind, key);
      const std::string* file = reference ? fields::textRef(*reference, "file") : nullptr;
      if (!file) continue;
      const std::string bytes =
          keyframeFiles::readAtMost(mediaURL(engine, item.sourceChapterID, *file), std::numeric_limits<std::size_t>::max());
      const std::optional<std::string> mime = NativeKeyframes::imageType(bytes);
      if (!mime) throw NativeFailure(item.name + "'s image must be a PNG, JPEG or WebP.");
      // Only the two kinds name files, so no caller's text ever becomes part of a path.
      const std::string stored = std::string(item.kind == "object" ? "object" : "character") + "-" +
                                 keyframeFiles::newID(engine) + "." + castFiles::extension(*mime);
      castFiles::write(engine, chapterID, stored, bytes);
      written.push_back(stored);

      const Document* replaced = firstReference(references, item.kind, key);
      const Document* replacedID = replaced ? fields::member(*replaced, "id") : nullptr;
      Document made = *reference;
      made["id"] = replacedID ? *replacedID : Document(keyframeFiles::newID(engine));
      made["file"] = stored;
      made["mime"] = *mime;
      made["name"] = fields::text(copy, "name").value_or(item.name);
      made["importedFromChapter"] = item.sourceChapterID;
      made.erase("generatedSheetId");
      if (item.kind == "object") {
        const Document* description = fields::member(copy, "description");
        made["description"] = description ? *description : Document("");
      }
      references = without(references, [&](const Document& element) {
        return fields::textIs(element, "kind", item.kind) && nameKeyOf(element) == key;
      });
      references.push_back(std::move(made));
      archive.push_back(stored);
    }

    NativeScriptPlan::validateSceneLinks(cast["characters"], cast["objects"], Document::array());
    loaded.project["characters"] = std::move(cast["characters"]);
    loaded.project["objects"] = std::move(cast["objects"]);
    loaded.project["references"] = std::move(references);
    loaded.project["nativeArchiveFiles"] = std::move(archive);
    loaded.project["characterImportReviewed"] = true;
    loaded.project["objectImportReviewed"] = true;
    if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
    save(engine, loaded.project, loaded.revision);
  } catch (...) {
    for (const std::string& name : written) keyframeFiles::discard(engine, chapterID, name);
    throw;
  }
}

}  // namespace vb

std::size_t std::hash<vb::NativeCastImportItem>::operator()(const vb::NativeCastImportItem& item) const noexcept {
  std::size_t seed = 0;
  for (const std::string* text : {&item.kind, &item.name, &item.description, &item.sourceChapterID, &item.sourceChapter})
    vb::mix(seed, std::hash<std::string>{}(*text));
  vb::mix(seed, item.image ? 1 : 0);
  if (item.image) vb::mix(seed, std::hash<std::string>{}(item.image->string()));
  return seed;
}

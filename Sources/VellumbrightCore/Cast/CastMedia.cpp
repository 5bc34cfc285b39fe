#include "VellumbrightCore/Cast/CastMedia.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Cast/CastFiles.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

const char* castKeyOf(const std::string& kind) { return kind == "object" ? "objects" : "characters"; }

const Document* firstMatching(const Document& references, const std::string& kind, const std::string& name) {
  for (const Document& record : references) {
    if (referenceMatches(record, kind, name)) return &record;
  }
  return nullptr;
}

}  // namespace

bool referenceMatches(const Document& record, const std::string& kind, const std::string& name) {
  if (!fields::textIs(record, "kind", kind)) return false;
  const Document* stored = fields::member(record, "name");
  return NativeKeyframes::name(stored ? *stored : Document()) == NativeKeyframes::name(name);
}

std::vector<NativeMediaSource> mediaSources(NativeEngine& engine, const std::string& chapterID, const std::string& kind) {
  auto lock = engine.serialise();
  const Document self = load(engine, chapterID).project;
  const std::optional<std::string> bookID = text(self, "bookId");
  std::map<std::string, std::string> books;
  for (const BookRow& row : bookRows(engine)) books.emplace(row.id, row.title);

  std::vector<NativeMediaSource> sources;
  for (const Chapter& chapter : chapters(engine)) {
    if (chapter.id == chapterID) continue;
    if (kind == "object" && (!bookID || chapter.bookId != bookID)) continue;
    Document document;
    try {
      document = load(engine, chapter.id).project;
    } catch (const std::exception&) {
      continue;
    }
    const std::optional<std::string> ownBook = text(document, "bookId");
    const auto listed = ownBook ? books.find(*ownBook) : books.end();
    const std::string book = listed != books.end() ? listed->second : text(document, "title").value_or("");
    const std::string chapterTitle = text(document, "chapter").value_or(chapter.chapter);
    const ChapterMedia media(engine, chapter.id);
    const Document& references = listOf(document, "references");
    for (const Document& member : listOf(document, castKeyOf(kind))) {
      const std::string name = text(member, "name").value_or("");
      const Document* image = firstMatching(references, kind, name);
      if (!image) continue;
      const std::string* file = fields::textRef(*image, "file");
      if (!file) continue;
      const auto location = media.urlIfSafe(*file);
      if (!location) continue;
      sources.push_back({chapter.id, chapterTitle, book, name, *location});
    }
  }
  return sources;
}

void copyMedia(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
               const std::string& targetName, const NativeMediaSource& source) {
  auto lock = engine.serialise();
  engine.heartbeat();
  if ((kind != "character" && kind != "object") || source.chapterID == chapterID) {
    throw NativeFailure("Choose a " + kind + " from another chapter.");
  }
  LoadedChapter loaded = load(engine, chapterID);
  const Document& cast = listOf(loaded.project, castKeyOf(kind));
  const std::string targetKey = NativeKeyframes::name(targetName);
  const auto target = std::find_if(cast.begin(), cast.end(), [&](const Document& entry) {
    const Document* stored = fields::member(entry, "name");
    return NativeKeyframes::name(stored ? *stored : Document()) == targetKey;
  });
  if (target == cast.end()) {
    throw NativeFailure(std::string(kind == "object" ? "Object" : "Character") + " no longer exists.");
  }
  const Document other = load(engine, source.chapterID).project;
  if (kind == "object") {
    const auto ownBook = text(loaded.project, "bookId");
    const auto otherBook = text(other, "bookId");
    if (!ownBook || !otherBook || *ownBook != *otherBook) {
      throw NativeFailure("Choose an object from another chapter in this book.");
    }
  }
  const Document* record = firstMatching(listOf(other, "references"), kind, source.name);
  const std::string* sourceFile = record ? fields::textRef(*record, "file") : nullptr;
  if (!sourceFile || *sourceFile != source.file.filename().string()) {
    throw NativeFailure("The selected image changed. Reopen the picker and select it again.");
  }
  const std::filesystem::path from = mediaURL(engine, source.chapterID, *sourceFile);
  const std::string storedName = text(*target, "name").value_or(targetName);
  const Document description = target->contains("description") ? target->at("description") : Document("");

  std::string extension = from.extension().string();
  if (!extension.empty()) extension = platform::Text::lowercased(extension.substr(1));
  const std::string file = kind + "-" + keyframeFiles::newID(engine) + (extension.empty() ? "" : "." + extension);
  const std::filesystem::path to = keyframeFiles::mediaFolder(engine, chapterID) / file;
  platform::copyFileWithoutReplacing(from, to);
  try {
    Document references = listOf(loaded.project, "references");
    const Document* current = firstMatching(references, kind, storedName);
    const std::optional<std::string> currentID = current ? text(*current, "id") : std::nullopt;
    const bool hadImage = current != nullptr;
    const std::string id = currentID.value_or(keyframeFiles::newID(engine));

    Document entry = {{"id", id},
                      {"kind", kind},
                      {"name", storedName},
                      {"description", description},
                      {"file", file},
                      {"mime", record->contains("mime") ? record->at("mime") : Document(NativeKeyframes::mime(file))},
                      {"originalName", record->contains("originalName") ? record->at("originalName") : Document(*sourceFile)},
                      {"importedFromChapter", source.chapterID},
                      {kind == "object" ? "importedFromObject" : "importedFromCharacter", source.name},
                      {"importedFromReference", record->contains("id") ? record->at("id") : Document()}};
    if (kind == "object") {
      entry["objectSheet"] = fields::flag(*record, "objectSheet").value_or(false);
      if (record->contains("views")) entry["views"] = record->at("views");
    }
    Document kept = Document::array();
    for (const Document& existing : references) {
      if (text(existing, "id") != id) kept.push_back(existing);
    }
    kept.push_back(std::move(entry));
    loaded.project["references"] = std::move(kept);

    if (kind == "character" && !hadImage) {
      const std::string key = NativeKeyframes::name(storedName);
      Document shots = listOf(loaded.project, "shots");
      for (Document& take : shots) {
        if (!take.is_object()) continue;
        const Document* role = fields::member(take, "role");
        bool appears = NativeKeyframes::name(role && role->is_string() ? *role : Document("")) == key;
        for (const Document& name : listOf(take, "silentCharacters")) appears = appears || NativeKeyframes::name(name) == key;
        if (!appears) continue;
        Document refs = listOf(take, "referenceIds");
        if (std::find(refs.begin(), refs.end(), Document(id)) == refs.end()) refs.push_back(id);
        take["referenceIds"] = std::move(refs);
      }
      loaded.project["shots"] = std::move(shots);
    }
    castFiles::listInArchive(loaded.project, file);
    save(engine, loaded.project, loaded.revision);
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, file);
    throw;
  }
}

}  // namespace vb

#include "VellumbrightCore/Cast/SheetReferences.hpp"

#include <algorithm>
#include <limits>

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

constexpr const char* notAnImage = "Reference image must be a PNG, JPEG or WebP up to 10 MB.";

// The first image entry of `kind` whose name has `key` and whose "file" is text; an entry that
// matches without a text file is passed over.
const Document* imageWithFile(const Document& references, const std::string& kind, const std::string& key) {
  for (const Document& entry : references) {
    if (!fields::textIs(entry, "kind", kind) || !fields::textRef(entry, "file")) continue;
    const Document* name = fields::member(entry, "name");
    if (NativeKeyframes::name(name ? *name : Document()) == key) return &entry;
  }
  return nullptr;
}

}  // namespace

std::vector<NativeReferenceChapter> referenceChapters(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const Document self = load(engine, chapterID).project;
  const std::optional<std::string> bookID = text(self, "bookId");
  const std::vector<Chapter> all = chapters(engine);

  std::vector<NativeReferenceChapter> list;
  if (!bookID) return list;
  for (const Chapter& chapter : all) {
    if (chapter.id == chapterID || chapter.bookId != bookID) continue;
    Document document;
    try {
      document = load(engine, chapter.id).project;
    } catch (const std::exception&) {
      continue;
    }
    const ChapterMedia media(engine, chapter.id);
    const Document& references = listOf(document, "references");
    NativeReferenceChapter entry{chapter.id, chapter.chapter, {}, {}};
    for (const auto& [kind, castKey] : {std::pair{"character", "characters"}, std::pair{"object", "objects"}}) {
      for (const Document& member : listOf(document, castKey)) {
        const std::string name = text(member, "name").value_or("");
        const Document* image = imageWithFile(references, kind, NativeKeyframes::name(name));
        if (!image) continue;
        const auto file = media.urlIfSafe(*fields::textRef(*image, "file"));
        if (!file) continue;
        entry.images.push_back({chapter.id, chapter.chapter, chapter.title, name, *file});
        entry.kinds[chapter.id + ":" + name] = kind;
      }
    }
    if (!entry.images.empty()) list.push_back(std::move(entry));
  }
  const platform::LocalizedOrder order;
  std::stable_sort(list.begin(), list.end(), [&](const NativeReferenceChapter& a, const NativeReferenceChapter& b) {
    return order(a.chapter, b.chapter);
  });
  return list;
}

std::optional<NativeResolvedReference> resolveSheetReference(NativeEngine& engine, const std::string& chapterID,
                                                             const std::optional<NativeSheetReference>& reference,
                                                             const std::string& kind) {
  if (!reference) return std::nullopt;
  std::string bytes;
  std::string label;
  Document record;
  if (const NativeSheetReference::Chapter* picked = reference->asChapter()) {
    std::filesystem::path source;
    {
      auto lock = engine.serialise();
      const Document self = load(engine, chapterID).project;
      const Document other = load(engine, picked->chapterID).project;
      const auto ownBook = text(self, "bookId");
      const auto otherBook = text(other, "bookId");
      if (picked->chapterID == chapterID || !ownBook || !otherBook || *ownBook != *otherBook) {
        throw NativeFailure("Choose a reference from another chapter in this book.");
      }
      const Document* image =
          imageWithFile(listOf(other, "references"), picked->kind, NativeKeyframes::name(picked->name));
      if (!image) throw NativeFailure("That chapter no longer has this image.");
      source = mediaURL(engine, picked->chapterID, *fields::textRef(*image, "file"));
      label = text(other, "chapter").value_or("Chapter") + " \u00B7 " + picked->name;
      record = {{"source", "chapter"},
                {"projectId", picked->chapterID},
                {"kind", picked->kind},
                {"sourceName", picked->name},
                {"name", label}};
    }
    bytes = keyframeFiles::readAtMost(source, std::numeric_limits<std::size_t>::max());
  } else {
    const std::filesystem::path& location = reference->asFile()->location;
    // One open handle, read at most one byte past the limit: the size that is checked is the
    // size that is read, also for a file that grows meanwhile.
    auto read = keyframeFiles::readLimited(location);
    if (!read) throw NativeFailure(notAnImage);
    bytes = std::move(*read);
    label = location.filename().string();
    record = {{"source", "upload"}, {"name", label}};
  }
  const std::optional<std::string> type = NativeKeyframes::imageType(bytes);
  if (!type) throw NativeFailure(notAnImage);

  const std::string name = "reference-" + keyframeFiles::newID(engine) + "." + castFiles::extension(*type);
  {
    auto lock = engine.serialise();
    castFiles::write(engine, chapterID, name, bytes);
    try {
      LoadedChapter loaded = load(engine, chapterID);
      castFiles::listInArchive(loaded.project, name);
      save(engine, loaded.project, loaded.revision);
    } catch (...) {
      keyframeFiles::discard(engine, chapterID, name);
      throw;
    }
  }
  record["file"] = name;
  record["mime"] = *type;

  NativeResolvedReference resolved;
  resolved.reference.kind = kind;
  resolved.reference.name = label;
  resolved.reference.file = name;
  resolved.reference.mime = *type;
  resolved.label = label;
  resolved.record = std::move(record);
  return resolved;
}

}  // namespace vb

/*
 * Collects, chapter by chapter, the style references of one book whose files the chapter's media
 * folder can still supply, then sorts the chapters by name. Reading happens under the engine's
 * lock; the sort works on the local list after the lock is released.
 */
#include "VellumbrightCore/Books/BookStyles.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

std::vector<NativeChapterStyles> bookStyles(NativeEngine& engine, const std::string& bookID, const std::string& locale) {
  const platform::LocalizedOrder order(locale);
  std::vector<NativeChapterStyles> list;
  {
    // One consistent view of the book's chapters.
    auto lock = engine.serialise();
    // Matches the stored book id alone; a chapter tied to the book just by its title is not found
    // here.
    for (const Document& row : engine.find("native_projects", {{"bookId", bookID}})) {
      const auto chapterID = fields::text(row, "_id");
      if (!chapterID) continue;
      const Document document = load(engine, *chapterID).project;
      const ChapterMedia media(engine, *chapterID);
      NativeChapterStyles entry;
      for (const Document& reference : fields::listOf(document, "references")) {
        if (!fields::textIs(reference, "kind", "style")) continue;
        const std::string* name = fields::textRef(reference, "file");
        if (!name) continue;
        const auto file = media.urlIfSafe(*name);
        if (!file) continue;
        entry.styles.emplace_back(*file, fields::text(reference, "name").value_or("Style"),
                                  fields::text(reference, "description").value_or(""));
      }
      if (entry.styles.empty()) continue;
      entry.id = *chapterID;
      // The row's name wins, then the document's, then the plain word.
      entry.chapter = fields::text(row, "chapter").value_or(fields::text(document, "chapter").value_or("Chapter"));
      list.push_back(std::move(entry));
    }
  }
  // Stable, so chapters whose names compare equal keep the order in which the store returned them.
  std::stable_sort(list.begin(), list.end(),
                   [&](const NativeChapterStyles& a, const NativeChapterStyles& b) { return order(a.chapter, b.chapter); });
  return list;
}

}  // namespace vb

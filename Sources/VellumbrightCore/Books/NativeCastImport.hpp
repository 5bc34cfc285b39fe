#pragma once
// Bringing characters and objects of a book's other chapters into a chapter: the candidates the
// studio offers, and the import of the chosen ones with their reference images, all or nothing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

struct NativeCastImportItem {
  std::string kind;             // "character" or "object"
  std::string name;             // as the source chapter stores it
  std::string description;      // "" when the entry has none
  std::string sourceChapterID;
  std::string sourceChapter;    // the source chapter's name
  std::optional<std::filesystem::path> image;  // the source chapter's reference image, when usable

  // The kind, ":" and the name key of `name`: one item per identity.
  std::string id() const;
  bool operator==(const NativeCastImportItem&) const = default;
};

// The characters and objects of the other chapters of the chapter's book that the chapter does
// not have yet (by name key, across both kinds), each taken from the newest chapter whose copy
// has an image, else from the newest chapter; characters first, then by name as a file browser
// sorts. Empty for a chapter outside a book. Reads only; fails only as the chapter's load or the
// chapter list fails.
std::vector<NativeCastImportItem> castImportCandidates(NativeEngine& engine, const std::string& chapterID);

// Copies the items, as their source chapters store them now, into the chapter with their
// reference images (new files in its media folder), and marks the chapter's cast import as
// reviewed, also with no items. On any failure the chapter is unchanged and every file this call
// wrote is deleted again.
void importCast(NativeEngine& engine, const std::string& chapterID, const std::vector<NativeCastImportItem>& items);

}  // namespace vb

template <>
struct std::hash<vb::NativeCastImportItem> {
  std::size_t operator()(const vb::NativeCastImportItem& item) const noexcept;
};

#pragma once
// The engine's side of chapter archives: the support layer's ZIP reader and writer with their
// texts turned into NativeFailure, and the archive file name suggested for a chapter title.
//
// Both calls block for the whole copy (archives reach 40 GiB): callers run them with the engine's
// lock released, so other engine operations go on meanwhile.
#include <filesystem>
#include <string>

namespace vb {

struct NativeArchive {
  // Unpacks `archive` into the existing folder `folder`. Fails with the reader's sentence
  // ("Unsupported or unsafe archive path.", ...), or "Invalid archive." when it gave none. Files
  // written before a failure stay: the caller removes the folder.
  static void extract(const std::filesystem::path& archive, const std::filesystem::path& folder);
  // Packs `folder` (chapter.json and media/) into `archive`. Fails with the writer's sentence, or
  // "Export failed." when it gave none. A partial file stays: the caller writes to a temporary name.
  static void create(const std::filesystem::path& folder, const std::filesystem::path& archive);
  // The suggested archive file name for a chapter title: unsafe characters become "-", white
  // space is folded, leading dots go, at most 180 characters, "Chapter" when nothing is left.
  static std::string chapterFileName(const std::string& title);
};

}  // namespace vb

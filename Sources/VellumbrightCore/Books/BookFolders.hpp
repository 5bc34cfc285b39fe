#pragma once
// A book's working-folder settings and its chapter folders with their sizes on disk, and the two
// folder-size measures the book sheet, the folder move and chapter deletion use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

struct NativeChapterFolder {
  std::string id;                  // the chapter id
  std::string name;                // the chapter's name
  std::filesystem::path folder;    // where the chapter's folder is (it may not exist yet)
  std::int64_t bytes = 0;          // folderSize of it

  bool operator==(const NativeChapterFolder&) const = default;
};

struct NativeBookFolders {
  std::string bookID;
  std::string title;
  std::optional<std::string> root;  // the book's working folder; none for the library's own
  std::filesystem::path libraryRoot;
  std::vector<NativeChapterFolder> chapters;  // in the library's chapter order

  bool operator==(const NativeBookFolders&) const = default;
};

// The book's folders, measured on every call. Fails with "Book not found." for an id no book has.
NativeBookFolders bookFolders(NativeEngine& engine, const std::string& bookID);

// The space allocated on disk to the regular files anywhere below `folder`; links (and what they
// point to) and folders count nothing. Unreadable items count 0; a missing folder measures 0.
std::int64_t folderSize(const std::filesystem::path& folder);

// The space allocated on disk to every item below `folder`, folders and links included, with
// no regular-file test. Unreadable items count 0; a missing folder measures 0.
std::int64_t chapterFolderSize(const std::filesystem::path& folder);

}  // namespace vb

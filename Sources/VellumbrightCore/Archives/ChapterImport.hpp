#pragma once
// Adding the chapter a chapter archive carries to the open library, as a new chapter.
#include <filesystem>
#include <optional>
#include <string>

namespace vb {

class NativeEngine;

// Unpacks and checks the archive, gives the chapter a new lower-case id, attaches it to the book
// `bookID` (which must exist), else to the book titled `bookTitle` or, when that is blank, the
// archived title (found or created), moves the unpacked folder into the chapter's place and
// stores the chapter at revision 1. Returns the new chapter id. Only finished renders stay,
// marked imported; the queue and job are reset. On failure no unpacked files are left behind.
std::string importChapter(NativeEngine& engine, const std::filesystem::path& archive,
                          const std::optional<std::string>& bookID, const std::optional<std::string>& bookTitle);

}  // namespace vb

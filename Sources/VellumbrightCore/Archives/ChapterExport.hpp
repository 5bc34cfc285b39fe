#pragma once
// Writing one chapter of the open library as a chapter archive at a place the user chose.
#include <filesystem>
#include <string>

#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"

namespace vb {

class NativeEngine;

// Archives the chapter's current state and media at `to` (its folder must exist; an existing
// file there is replaced only by a complete archive) and returns what it holds. Nothing in the
// library changes. The engine's lock is released while media are linked and the ZIP is written.
NativeChapterExportSummary exportChapter(NativeEngine& engine, const std::string& chapterID,
                                         const std::filesystem::path& to);

}  // namespace vb

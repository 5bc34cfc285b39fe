#pragma once
// Chapter documents: a small head per chapter in `native_projects`, the whole document as
// compact JSON cut into pieces in `native_parts`, one generation per save.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // LoadedChapter holds the document by value

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

struct LoadedChapter {
  Document project;
  std::int64_t revision = 0;
};

// The chapter document and the revision a later save must pass back.
LoadedChapter load(NativeEngine& engine, const std::string& chapterID);

// Writes a new generation (pieces and take index) and moves the head to it while the head
// still has revision `previous` (0 for a new chapter); otherwise fails with
// "Chapter changed in another window. Refresh before saving." and changes nothing.
void save(NativeEngine& engine, const Document& project, std::int64_t previous);

// Most characters of the chapter's JSON text kept in one piece.
inline constexpr std::int64_t chapterPieceCharacters = 200'000;

// `text` cut into pieces of at most `characters` user-perceived characters each; a cut never
// splits a character. The pieces join back to `text`.
std::vector<std::string> chapterPieces(const std::string& text, std::int64_t characters = chapterPieceCharacters);

}  // namespace vb

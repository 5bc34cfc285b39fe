#pragma once
// Boards drawn elsewhere: a grid picture the user uploads is cut into frames and stored like a
// generated board; and the exact prompt a generated board was drawn from, as a readable report.
#include <cstdint>
#include <filesystem>
#include <string>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

// Stores the PNG, JPEG or WebP grid picture `file` (1 byte to 10 MB) of `columns` columns as a
// new board of `frames`, given in the panels' reading order, and returns its id. The frames are
// checked against the chapter before the file is read; the picture is stored again as PNG.
// Nothing is written unless the whole board can be stored.
std::string importStoryboard(NativeEngine& engine, const std::string& chapterID, const std::filesystem::path& file,
                             const NativeStoryboardFrameChoice::Frames& frames, std::int64_t columns);

// The report of the exact prompt and request a board was drawn from. An uploaded board has none.
std::string storyboardPrompt(NativeEngine& engine, const std::string& chapterID, const std::string& boardID);

}  // namespace vb

#pragma once
// Making a sheet a character's reference: accepting a rendered sheet or uploading an image,
// bound to the takes the author chose; and the two small edits the cast view makes on a
// character besides its sheet.
#include <filesystem>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

// The takes a character's sheet goes to when the author does not choose, in take order.
std::vector<std::string> defaultSheetTakes(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// Accepts every character's pending sheet for its default takes, in cast order, each saved by
// itself; returns the names. The first failure ends the walk.
std::vector<std::string> acceptPendingSheets(NativeEngine& engine, const std::string& chapterID);

// Makes the generated sheet `sheetID` its character's reference, under the id of the sheet it
// replaces, and binds it to `takeIDs` ("Select valid takes." for an id that names no take).
void acceptCharacterSheet(NativeEngine& engine, const std::string& chapterID, const std::string& sheetID,
                          const std::vector<std::string>& takeIDs);

// Stores a PNG, JPEG or WebP file of 1 to 10,485,760 bytes as character `name`'s sheet and
// binds it to `takeIDs`; the new file is removed again when the chapter cannot be saved.
void uploadCharacterSheet(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                          const std::filesystem::path& file, const std::vector<std::string>& takeIDs);

// Replaces the character's description (at most 4,000 characters), stored as given.
void editCharacterDescription(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                              const std::string& description);

// Makes `takeIDs` exactly the takes in which the character appears without speaking.
void setCharacterAppearances(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                             const std::vector<std::string>& takeIDs);

}  // namespace vb

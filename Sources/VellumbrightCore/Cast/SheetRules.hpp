#pragma once
// The small decisions every sheet run and the cast view share: the check of a sheet request's
// image settings, which record is a subject's current sheet, which takes a character sheet
// goes to by default, and binding an accepted sheet to the takes the user chose.
#include <string>
#include <vector>

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// Fails with the first of "Choose a supported image model.", "Choose a supported secondary
// image model." (an empty secondary model is allowed), "Choose low, medium or high image
// quality." and "Use up to 4,000 characters of direction.".
void validateSheet(const NativeSheetRequest& request);

// The subject's current image: the first "references" entry whose "kind" is exactly `kind` and
// whose name has `nameKey` (a name key already made with NativeKeyframes::name). Null when none.
const Document* currentSheet(const Document& chapter, const std::string& kind, const std::string& nameKey);

// Whether a take lists a character among its "silentCharacters", or an object among its
// "objectNames", by name key.
bool showsSilently(const Document& take, const std::string& nameKey);
bool showsObject(const Document& take, const std::string& nameKey);

// The ids of the takes, in take order, that a character sheet of `name` goes to by default: the
// takes bound to the character's current sheet when it has an id, else the character's
// "DIALOGUE" takes.
std::vector<std::string> defaultSheetTakeIDs(const Document& chapter, const std::string& name);

// Makes `sheet` the first of the chapter's "references" (replacing the entry with its id) and
// the sheet of exactly the chosen takes, except those where the character is a silent
// appearance. Every take it binds or unbinds is marked unreviewed and leaves the queue.
void bindCharacterSheet(Document& chapter, const Document& sheet, const std::vector<std::string>& takeIDs);

}  // namespace vb

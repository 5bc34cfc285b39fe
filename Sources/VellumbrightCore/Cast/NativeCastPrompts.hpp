#pragma once
// The texts a character reference sheet is prompted with, and the read-only lookups in the
// chapter document that pick the images and earlier renders a sheet builds on.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace NativeCastPrompts {

// The eight views of an eight-view sheet, in panel order.
const std::vector<std::string>& poses();
// The three views of a three-view sheet, in panel order.
const std::vector<std::string>& threePoses();
// The views of `layout`.
const std::vector<std::string>& posesOf(NativeSheetLayout layout);

// What a character description may and may not carry; shared by the direction instructions and
// the sheet prompt.
const std::string& descriptionRule();

// The system text for the text model that writes one character's sheet direction.
std::string directionInstructions(NativeSheetLayout layout);
// The system text for the text model that lists the changes when another character's sheet is
// edited into a new character's sheet.
std::string editInstructions(NativeCharacterLikeness likeness);

// The image prompt of one character sheet. `reference` is the caption of the appearance
// reference images sent first (none without them), `referenceCount` how many there are;
// `designed` lets the written direction outrank them.
std::string sheetPrompt(const std::string& name, const std::string& direction, const std::string& notes, bool pg13,
                        const std::optional<std::string>& reference, NativeSheetLayout layout, int referenceCount,
                        bool designed);

}  // namespace NativeCastPrompts

// The base sheet of a character designed from another one with the same or a related face.
struct NativeSheetEditSource {
  std::string name;
  std::string description;
  NativeCharacterLikeness likeness = NativeCharacterLikeness::same;
  NativeKeyframes::Reference reference;
};

// Nothing unless `character` has a text "basedOn" and a "likeness" of "same" or "related", a
// character of the chapter has that name (by name key), and the chapter holds a character
// image of it with a file.
std::optional<NativeSheetEditSource> sheetEditSource(const Document& chapter, const Document& character);

// Whether a "references" entry of exactly `kind`, named `name` (by name key), has a file.
bool hasImage(const Document& chapter, const std::string& kind, const std::string& name);

// A chapter style entry as an image to send: kind "style", its name ("Style" without one), id,
// file, the type its file name gives, its description; none without a text "file".
std::optional<NativeKeyframes::Reference> styleReference(const Document& entry);

// The chapter's style images to send with a sheet, in stored order: all of them without ids,
// else those named. Fails with "Select up to 16 valid chapter style references." for more than
// 16 ids, a repeated id or an id that is no style image of the chapter.
std::vector<NativeKeyframes::Reference> styleReferences(const Document& chapter,
                                                        const std::optional<std::vector<std::string>>& styleIDs);

// The newest object sheet of `name` that kept its prompt (points into `chapter`), or null.
const Document* latestObjectSheet(const Document& chapter, const std::string& name);
// The newest generated sheet whose "name" is exactly `name` (points into `chapter`), or null.
const Document* latestGeneratedSheet(const Document& chapter, const std::string& name);

}  // namespace vb

#pragma once
// Character reference sheets for up to 100 characters of a chapter, one after another: the
// chapter's text model writes each character's direction (or, for a character designed from
// another one, the changes to that one's sheet), an image model renders the sheet, and the
// image is kept as a pending sheet of the chapter until the author accepts one.
#include <string>

#include "VellumbrightCore/Cast/CastImageRendering.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"

namespace vb {

class NativeEngine;

// Renders the sheets and returns the summary ("2 of 2 character sheets generated. …").
// Characters that already have an image are kept unless the request replaces them. The run
// fails before anything is sent for a bad request, and afterwards only when every attempted
// character failed and none was rendered, with the summary as its sentence. Each character is
// saved before the next one starts; a stop is honoured between characters.
std::string generateCharacterSheets(NativeEngine& engine, const std::string& chapterID,
                                    const NativeSheetRequest& request, const NativeCastServices& services);

}  // namespace vb

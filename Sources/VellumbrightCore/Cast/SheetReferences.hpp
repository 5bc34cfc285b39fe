#pragma once
// Where the appearance references of a sheet come from: the other chapters of the book whose
// cast images can serve, and a picked image (an uploaded file or another chapter's image)
// copied into this chapter so it can be sent with the sheet.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the resolved reference carries its record by value

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

class NativeEngine;

// The other chapters of this chapter's book that hold at least one resolvable character or
// object image, in natural order of their titles ("Chapter 2" before "Chapter 10").
std::vector<NativeReferenceChapter> referenceChapters(NativeEngine& engine, const std::string& chapterID);

// A picked reference, copied into this chapter.
struct NativeResolvedReference {
  NativeKeyframes::Reference reference;  // names the copy in `file`
  std::string label;                     // the file's name, or "<chapter> · <name>"
  Document record;                       // where the image came from, with the copy's file and type
};

// Copies the picked image into the chapter's media folder as "reference-<uuid>" with the
// extension of its content, and lists it in the chapter's "nativeArchiveFiles". A file must be
// a PNG, JPEG or WebP of 1 to 10,485,760 bytes ("Reference image must be a PNG, JPEG or WebP up
// to 10 MB."); another chapter's image must come from the same book ("Choose a reference from
// another chapter in this book.") and still be there ("That chapter no longer has this image.").
// When the chapter cannot be saved the copy is removed again. Nothing without a reference.
std::optional<NativeResolvedReference> resolveSheetReference(NativeEngine& engine, const std::string& chapterID,
                                                             const std::optional<NativeSheetReference>& reference,
                                                             const std::string& kind);

}  // namespace vb

#pragma once
// Reusing a character's or object's image made in another chapter: the images that can be
// copied into a chapter, and the copy that makes one of them a subject's image here.
#include <string>
#include <vector>

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// Whether an image record is the image of the subject `name` of `kind`: its "kind" is exactly
// the kind and its name has the same name key.
bool referenceMatches(const Document& record, const std::string& kind, const std::string& name);

// The character images of every other chapter, or the object images of the other chapters of
// this chapter's book: one per cast member whose first matching image resolves, chapters in
// the library's order.
std::vector<NativeMediaSource> mediaSources(NativeEngine& engine, const std::string& chapterID, const std::string& kind);

// Copies the listed image into the chapter as "<kind>-<uuid>.<extension>" and makes it the
// image of `targetName`, under the id of the image it replaces (whose takes keep pointing at
// it). A character without an image gets it in every take it speaks or appears in. The copy is
// removed again when the chapter cannot be saved.
void copyMedia(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
               const std::string& targetName, const NativeMediaSource& source);

}  // namespace vb

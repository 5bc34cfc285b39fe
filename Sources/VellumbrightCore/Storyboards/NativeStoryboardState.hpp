#pragma once
// The storyboard screen of one chapter: what it shows, read from the chapter document, and the
// style pictures the user adds to the chapter for storyboards to send.
#include <filesystem>
#include <string>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

// The chapter's takes with their opening keyframes, framing and scene labels, its style
// pictures and style text, its script model, and its boards, newest first. Reads only; a media
// file that is missing, unsafe or misnamed leaves its field absent.
NativeStoryboardState storyboardState(NativeEngine& engine, const std::string& chapterID);

// Copies a PNG, JPEG or WebP picture of 1 byte to 10 MB into the chapter's media folder and
// records it as a style reference of the chapter. The copy is removed again when the chapter
// cannot be saved, and the chapter is then unchanged.
NativeStyleReference addStyleReference(NativeEngine& engine, const std::string& chapterID,
                                       const std::filesystem::path& file);

}  // namespace vb

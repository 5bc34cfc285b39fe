#pragma once
// Drawing one board: up to nine frames of a chapter's takes as the panels of one grid picture
// from one image model (with the PG-13 rewrite, one safety retry and one switch to a second
// model), cut into frames and stored as a board, or only its exact prompt prepared for drawing
// elsewhere. Every run keeps one image job that records how it went.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPrompt.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

struct NativeStoryboardOutcome {
  std::optional<std::string> boardID;  // none when only the prompt was prepared
  std::string report;                  // the prompt report
  bool shortened = false;              // descriptive passages were cut to fit the prompt budget
};

namespace NativeStoryboardGeneration {

// Most characters of a visual style.
inline constexpr std::size_t maxVisualStyle = 10000;

struct Services {
  // A provider's key; a failure, none or an empty text all mean no key.
  NativePG13::Credentials credentials;
  NativeImageCalls::Send send;  // every image request, the PG-13 rewrite and the panel direction
  NativeImageCalls::Progress progress;
  NativeImageCalls::Options image;
  // The language-model addresses also serve the panel direction.
  NativePG13::Options pg13;
};

struct Extracted {
  std::vector<NativeStoryboardLayout::Rect> rects;  // where each frame was found, in frame order
  std::vector<std::string> crops;                   // each frame as PNG
};

// The frames of a drawn board: the picture must be exactly the canvas, its panels are found
// where the picture shows them (else where the grid put them) and cut to their aspects.
Extracted extract(std::string_view png, const NativeStoryboardFrameChoice::Frames& frames,
                  const NativeStoryboardPrompt::Grid& grid);

}  // namespace NativeStoryboardGeneration

NativeStoryboardOutcome generateStoryboard(NativeEngine& engine, const std::string& chapterID,
                                           const NativeStoryboardRequest& request, bool prepareOnly,
                                           const NativeStoryboardGeneration::Services& services);

}  // namespace vb

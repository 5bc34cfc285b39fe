#pragma once
// The one image prompt of a board and what it is made from: the takes of its frames, the
// reference pictures sent with it, the canvas and grid, the text of every panel, the input a
// script model directs the panels from, the prompt fitted to the image service's budget, and
// the record of what is sent that the board keeps for its prompt report.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

namespace NativeStoryboardPrompt {

// The image services take prompts up to this many UTF-16 units.
inline constexpr std::int64_t budget = 31000;
// Most bytes of one reference picture (20 MiB).
inline constexpr std::size_t maxReferenceBytes = 20'971'520;

// The stored take of every frame, in frame order (a take with two frames appears twice); an
// empty document for a frame whose take is gone.
std::vector<Document> takesOf(const Document& chapter, const NativeStoryboardFrameChoice::Frames& frames);

// The chapter's style, object and character pictures the board sends, in the chapter's order,
// then ordered and limited for the request's model. No bytes yet.
std::vector<NativeKeyframes::Reference> references(const Document& chapter, const NativeStoryboardRequest& request,
                                                   const std::vector<Document>& takes);
// Reads every reference's picture from the chapter's media folder, from one open handle and at
// most one byte past the limit; "Reference images must be PNG, JPEG or WebP files up to 20 MB."
// for a larger file or another format.
void loadReferences(NativeEngine& engine, const std::string& chapterID, std::vector<NativeKeyframes::Reference>& refs);

struct Grid {
  NativeKeyframes::Canvas canvas;
  std::vector<NativeStoryboardLayout::Rect> rects;  // one per frame
  std::int64_t columns = 0;
  std::int64_t rows = 0;
};
// 1536x1024 for landscape frames only, 1024x1536 for portrait only, else 1024x1024, with the
// panels laid out on it in the square-ish grid.
Grid grid(const NativeStoryboardFrameChoice::Frames& frames);

// The full description of every panel, as the script model gets it.
std::vector<std::string> panelTexts(const Document& chapter, const NativeStoryboardRequest& request,
                                    const std::vector<Document>& takes);

// What the script model is told when it directs the panels.
const std::string& directionInstructions();

struct DirectionInput {
  std::string text;  // compact JSON, keys sorted
  std::vector<NativeScriptDirection::Image> images;
};
DirectionInput directionInput(const Document& chapter, const NativeStoryboardRequest& request,
                              const std::vector<std::string>& panelTexts,
                              const std::vector<NativeKeyframes::Reference>& refs);

// The prompt, fitted to `budget`: the fixed instructions, geometry, inputs and associations are
// never cut; the chapter style, cast, AI direction and panel directions may be shortened.
NativeStoryboardLayout::Fitted prompt(const Document& chapter, const NativeStoryboardRequest& request,
                                      const std::vector<Document>& takes,
                                      const std::vector<NativeKeyframes::Reference>& refs, const Grid& grid,
                                      const std::optional<std::string>& aiDirection);

// The record of what is sent: model, quality, canvas size, approach, the prompt's budget, the
// reference pictures in input order and what each panel shows.
Document renderRequest(const std::string& model, const NativeStoryboardRequest& request,
                       const NativeKeyframes::Canvas& canvas, const NativeStoryboardLayout::Fitted& fitted,
                       const std::vector<NativeKeyframes::Reference>& refs, const std::vector<Document>& takes);

// One entry of a render request's "references" for the picture at `position` (from 0).
Document referenceRecord(std::size_t position, const NativeKeyframes::Reference& ref);

}  // namespace NativeStoryboardPrompt
}  // namespace vb

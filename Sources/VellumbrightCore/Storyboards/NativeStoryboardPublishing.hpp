#pragma once
// Storing a board picture in its chapter: the picture and one cut-out keyframe version per frame
// go into the media folder and the chapter document, and a stored board can be cut again from
// its picture. The frames only become the takes' keyframes when the board is accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bitmap.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

// Stores a board: `png` (the whole picture) and the frame pictures `crops`, picture i cut for
// frame i from `layout` rectangle i, each under a new name in the chapter's media folder; one
// keyframe version per frame marked with the board's id, and the board record with its frame
// entries. `canvasSize` (none: the far edges of the rectangles), `extra` board fields and
// `frameMetadata` version fields never replace a field the board or version already has.
// A take that opens on its newest version without naming it is pinned to the opening it shows
// now, so the new frames change nothing until the board is accepted. Returns the board id.
// Any failure removes the files written and leaves the chapter as it was.
std::string publishStoryboard(NativeEngine& engine, const std::string& chapterID, std::string_view png,
                              const std::vector<std::string>& crops, const NativeStoryboardFrameChoice::Frames& frames,
                              const std::vector<NativeStoryboardLayout::Rect>& layout,
                              const std::optional<std::string>& canvasSize, const Document& extra,
                              const std::string& defaultAspect, const Document& frameMetadata);

// Finds the panels of a stored board again in its picture and gives each frame a newly cut
// picture; the versions keep their ids, so a take that chose a frame shows the new picture. Frames
// of takes locked for keyframes or render are left as they are. The earlier pictures stay on
// disk and in the chapter's archive list. Returns the number of pictures written.
std::int64_t recutStoryboard(NativeEngine& engine, const std::string& chapterID, const std::string& boardID);

// The first image of a board's bytes, for cutting. "The storyboard could not be decoded as an
// image." when there is none, or when its header declares more pixels than the image cap (then
// nothing is decoded).
platform::Bitmap decodeStoryboard(std::string_view bytes);

}  // namespace vb

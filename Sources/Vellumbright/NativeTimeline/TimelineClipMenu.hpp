#pragma once
// The context menu of one take clip on the timeline's track: how the take (or the selected takes
// it belongs to) is framed, how its scene is framed, and its audio editor. Built afresh every
// time it opens; it keeps nothing.
#include <functional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QMenu;

namespace vb {

class NativeTimelineModel;
class NativeTimelineView;
class StudioModel;

// Control id of "Edit Take Audio…".
inline constexpr const char* clipAudioEditID = "c_ff70a89c4e368464";
// The section's disabled title; its framing items follow it.
inline constexpr const char* clipSectionTitleID = "timeline_clip_section";

// Fills `menu` for the clip of `take`. `audioEdit` opens the take audio editor on the ids it is
// given (the window wraps them in a new request); none leaves "Edit Take Audio…" disabled.
void fillClipMenu(QMenu* menu, StudioModel& studio, NativeTimelineModel& model, const Take& take,
                  std::function<void(std::vector<std::string> takeIDs)> audioEdit);
// The window's `clipMenu(_:)`: the same over the window's model, its audio editor request
// included. The track calls it when a clip is clicked with the secondary button.
void fillClipMenu(QMenu* menu, NativeTimelineView& window, const Take& take);

}  // namespace vb

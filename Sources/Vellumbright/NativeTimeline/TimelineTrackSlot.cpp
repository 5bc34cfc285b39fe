// Where the track attaches to the timeline window: build its pieces here and add them to
// `trackSlot()`'s layout (they stack 8 apart, centred). Kept in a file of its own so the track
// grows apart from the window.
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"

namespace vb {

void NativeTimelineView::attachTrack() {}

}  // namespace vb

// Where the inspector and its actions attach to the timeline window: build the pane here and put
// it into `inspectorSlot()`'s layout. Kept in a file of its own so the inspector grows apart
// from the window.
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"

namespace vb {

void NativeTimelineView::attachInspector() {}

}  // namespace vb

// Where the track attaches to the timeline window: build its pieces here and add them to
// `trackSlot()`'s layout (they stack 8 apart, centred). Kept in a file of its own so the track
// grows apart from the window.
#include <QLayout>

#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

namespace vb {

void NativeTimelineView::attachTrack() {
  auto* track = new TimelineTrack(sharedModel(), state(), trackSlot());
  // The track spans the window's width: the strip's time scale is the visible width.
  trackSlot()->layout()->setAlignment(Qt::Alignment());
  trackSlot()->layout()->addWidget(track);
}

}  // namespace vb

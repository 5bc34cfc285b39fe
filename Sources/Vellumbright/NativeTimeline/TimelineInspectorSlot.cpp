// Where the inspector attaches to the timeline window: the pane fills `inspectorSlot()`, inside
// the window's scroll view. Kept in a file of its own so the inspector grows apart from the window.
#include <QLayout>

#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineInspector.hpp"

namespace vb {

void NativeTimelineView::attachInspector() {
  inspectorSlot()->layout()->addWidget(new TimelineInspector(*this, inspectorSlot()));
}

}  // namespace vb

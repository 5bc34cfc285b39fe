// Where the track attaches to the timeline window: build its pieces here and add them to
// `trackSlot()`'s layout (they stack 8 apart, centred). Kept in a file of its own so the track
// grows apart from the window.
#include <QLayout>
#include <QMenu>

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

namespace vb {

void NativeTimelineView::attachTrack() {
  auto* track = new TimelineTrack(sharedModel(), state(), trackSlot());
  // The track spans the window's width: the strip's time scale is the visible width.
  trackSlot()->layout()->setAlignment(Qt::Alignment());
  trackSlot()->layout()->addWidget(track);
  // A secondary click on a clip opens its menu; the menu is made afresh, for the take as it is now.
  connect(track->stripView()->strip(), &TimelineStrip::clipMenuRequested, this,
          [this](int index, const QPoint& globalPosition) {
            const auto& items = model().items();
            if (index < 0 || index >= static_cast<int>(items.size())) return;
            QMenu menu(this);
            fillClipMenu(&menu, *this, items[static_cast<std::size_t>(index)].take);
            menu.exec(globalPosition);
          });
}

}  // namespace vb

// Where the track attaches to the timeline window: build its pieces here and add them to
// `trackSlot()`'s layout (they stack 8 apart, centred). Kept in a file of its own so the track
// grows apart from the window.
#include <QLayout>
#include <QMenu>

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionActions.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

namespace vb {

void NativeTimelineView::attachTrack() {
  auto* track = new TimelineTrack(sharedModel(), state(), trackSlot());
  // The track spans the window's width: the strip's time scale is the visible width.
  trackSlot()->layout()->setAlignment(Qt::Alignment());
  trackSlot()->layout()->addWidget(track);
  // The header row opens with the selection controls, ahead of the paging and zoom controls
  // (after the row's leading space, before its flexible one).
  track->navigation()->row()->insertWidget(1, new TimelineSelectionActions(*this, track->navigation()));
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

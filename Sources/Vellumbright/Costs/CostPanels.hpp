#pragma once
// The two floating windows the cost gate talks through: the question panel, which waits for an
// answer, and the estimate notice, which goes away by itself. Both open beside the card or
// control that started the paid step.
#include <optional>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace vb {

// One screen: its whole area and the part windows may use, in global coordinates.
struct CostScreen {
  QRect frame;
  QRect available;
};

// Where the top-left corner of a panel of `size` goes beside `anchor`: 12 px to its right, else
// 12 px to its left, else centred under it, always inside the screen's available area, its top
// edge level with the anchor's. The screen is the first whose frame meets the anchor, else the
// one at `primary`. None without an anchor or a screen.
std::optional<QPoint> costPanelPlacement(const std::optional<QRect>& anchor, QSize size,
                                         const std::vector<CostScreen>& screens, int primary = 0);
// Moves `panel` beside `anchor` on the real screens; false, leaving it where it was, when there
// is no anchor or no screen.
bool placeCostPanel(QWidget& panel, const std::optional<QRect>& anchor);

}  // namespace vb

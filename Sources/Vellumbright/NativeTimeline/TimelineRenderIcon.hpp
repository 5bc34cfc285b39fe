#pragma once
// The small disc in the top-trailing corner of a timeline clip's keyframe while its take has a
// render job queued or running: the phase's symbol on the phase's colour, with a short status for
// the tooltip and the accessible name. The clip paints it; what it shows is a pure function of
// the take's render state.
#include <string>

#include <QColor>
#include <QRectF>
#include <QString>

#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

class QPainter;

namespace vb {

struct TimelineRenderIcon {
  QString symbol;  // "clock.fill", "play.rectangle.fill" or "waveform"
  QColor disc;
  std::string text;
  std::string toolTip;         // the text, then " · rendering halted" while halted
  std::string accessibleName;  // the text alone

  // The disc's diameter on a clip.
  static constexpr double size = 20;

  static TimelineRenderIcon of(const NativeTakeRenderState& state);
  // Draws the disc and its symbol in `rect`.
  void paint(QPainter& painter, const QRectF& rect) const;
};

}  // namespace vb

/*
 * Turns a take's render state into a symbol, a colour and texts, and paints the result as a disc
 * with a white mark on it. of() makes a plain value with no link back to the state, and paint()
 * takes its mark from a cache shared by every icon.
 */
#include "Vellumbright/NativeTimeline/TimelineRenderIcon.hpp"

#include <algorithm>

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>

#include "Vellumbright/MainWindow/Symbols.hpp"

namespace vb {
namespace {

// A page may carry a badge on every clip, repainted while the playhead moves: the white symbol
// is made once per size.
const QPixmap& whiteSymbol(const QString& name, int pixels) {
  // The map is left allocated, and a post routine drops its pixmaps as the application object is
  // destroyed, since a QPixmap must not outlive the GUI application.
  static QHash<QString, QPixmap>* made = [] {
    auto* pixmaps = new QHash<QString, QPixmap>;
    qAddPostRoutine([] { made->clear(); });
    return pixmaps;
  }();
  const QString key = name + QLatin1Char('@') + QString::number(pixels);
  auto found = made->find(key);
  if (found == made->end()) found = made->insert(key, tintedSymbol(name, Qt::white, pixels));
  return found.value();
}

}  // namespace

TimelineRenderIcon TimelineRenderIcon::of(const NativeTakeRenderState& state) {
  TimelineRenderIcon icon;
  // Read at each call, so a changed palette shows in the next icon made.
  const QColor accent = QApplication::palette().color(QPalette::Highlight);
  switch (state.phase) {
    case NativeTakeRenderState::Phase::queued:
      icon.symbol = "clock.fill";
      icon.disc = QColor(255, 149, 0);
      icon.text = "In queue";
      // Shown as the render state holds it.
      if (state.position) icon.text += " \u00b7 #" + std::to_string(*state.position);
      break;
    case NativeTakeRenderState::Phase::rendering:
      icon.symbol = "play.rectangle.fill";
      icon.disc = accent;
      icon.text = "Rendering";
      break;
    case NativeTakeRenderState::Phase::finishing:
      icon.symbol = "waveform";
      icon.disc = accent;
      icon.text = "Finishing";
      break;
  }
  icon.accessibleName = icon.text;
  icon.toolTip = state.halted ? icon.text + " \u00b7 rendering halted" : icon.text;
  return icon;
}

void TimelineRenderIcon::paint(QPainter& painter, const QRectF& rect) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(disc);
  painter.drawEllipse(rect);
  const double margin = 4;
  const QRectF mark = rect.adjusted(margin, margin, -margin, -margin);
  // A disc 20 wide less 4 on either side leaves a mark of 12, cached under a key such as
  // "waveform@12"; the floor of 1 keeps a tiny rect from asking for an empty pixmap.
  const int pixels = std::max(1, static_cast<int>(mark.width()));
  painter.drawPixmap(mark, whiteSymbol(symbol, pixels), QRectF());
  painter.restore();
}

}  // namespace vb

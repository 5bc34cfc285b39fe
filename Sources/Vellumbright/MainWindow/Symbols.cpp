/*
 * Turns symbol names into icons for the user interface and keeps them for reuse. A request looks
 * in a cache first; on a miss the name is tried against two coloured badges, a plain ring, a table
 * of line drawings and last the standard pictures of the application style, and the outcome is
 * cached. The drawings are painter callbacks that work in a 16 x 16 space on a painter already
 * given its pen, so a brush or pen they change stays in force for the strokes that follow.
 * Recolouring builds on the same lookup and relies on the transparency of the finished picture,
 * not on its colours.
 */
#include "Vellumbright/MainWindow/Symbols.hpp"

#include <functional>
#include <utility>

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QPixmap>
#include <QStyle>

namespace vb {
namespace {

// The circle is inset by 2 so that its 1.5 wide outline, half of which falls outside the path,
// stays inside the 16 x 16 picture.
QIcon dot(const QColor& color, bool filled) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.5));
  painter.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  painter.drawEllipse(QRectF(2, 2, 12, 12));
  return QIcon(pixmap);
}

// A filled disc with its mark cut out, so a tint colours the disc and leaves the mark clear.
QIcon badge(const QColor& color, const std::function<void(QPainter&)>& mark) {
  QPixmap pixmap(32, 32);
  // With a ratio of 2 the 32 x 32 pixels are addressed as 16 x 16 units, so marks use the same
  // coordinates as the line drawings and stay sharp on dense screens.
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  // From here on strokes erase instead of paint, so the black of the pen never shows; only its
  // width and round ends matter. The disc has to be painted before this switch.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(QPen(Qt::black, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  mark(painter);
  return QIcon(pixmap);
}

// Line drawings for symbols no standard icon stands for, 16 x 16, in a neutral grey that reads
// on light and dark backgrounds.
QIcon drawn(const std::function<void(QPainter&)>& draw) {
  // Twice the pixels for the same 16 x 16 units: a callback may use fractions such as 1.5 and
  // still get a crisp line at double density.
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink(105, 105, 110);
  painter.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Shapes start as outlines. A drawing that wants a solid shape calls fill first, and has to
  // clear the brush again before a later closed shape that should be hollow.
  painter.setBrush(Qt::NoBrush);
  draw(painter);
  return QIcon(pixmap);
}

// Takes the colour from the current pen, so it has to run after any pen change that the solid
// shape should follow. The brush stays set afterwards.
void fill(QPainter& painter) { painter.setBrush(painter.pen().color()); }

void slash(QPainter& painter) { painter.drawLine(QPointF(2, 2), QPointF(14, 14)); }

void exclamation(QPainter& painter) {
  painter.save();
  painter.setPen(QPen(QColor(214, 112, 0), 1.6, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(13.5, 8.5), QPointF(13.5, 12));
  // A point drawn with a round cap comes out as a dot as wide as the pen, here 1.6.
  painter.drawPoint(QPointF(13.5, 14.5));
  painter.restore();
}

void picture(QPainter& painter) {
  painter.drawRoundedRect(QRectF(1.5, 3, 13, 10), 1.5, 1.5);
  painter.drawPolyline(QPolygonF({QPointF(2.5, 12), QPointF(6.5, 7.5), QPointF(9.5, 10.5), QPointF(11, 9), QPointF(14, 12)}));
  painter.drawEllipse(QPointF(11, 6), 1, 1);
}

void lock(QPainter& painter, bool open) {
  QPainterPath shackle;
  shackle.moveTo(5, 7.5);
  shackle.lineTo(5, 5);
  // Starts at the left end of the circle, (5, 4.5), and sweeps 180 degrees clockwise over the top
  // to (11, 4.5). A positive sweep would run counter-clockwise and hang the bow downwards.
  shackle.arcTo(QRectF(5, 1.5, 6, 6), 180, -180);
  // Closed, the right leg runs down to the body's top edge at 7.5. Open, it ends where the arc
  // does, at 4.5, and so stays clear of the body.
  shackle.lineTo(11, open ? 4.5 : 7.5);
  // The shift moves the left leg from x = 5 to x = 8, still resting on the body, and the free end
  // from 11 to 14, past the body's right edge at 13.
  if (open) shackle.translate(3, 0);
  painter.drawPath(shackle);
  // Set only after the shackle is drawn; otherwise the bow would be filled in as well.
  fill(painter);
  painter.drawRoundedRect(QRectF(3, 7.5, 10, 7), 1.5, 1.5);
}

void cube(QPainter& painter, bool filled) {
  if (filled) {
    QColor tint = painter.pen().color();
    // A part-transparent face keeps the inner edges readable, and since tinting preserves
    // transparency the face stays fainter than the edges in a tinted icon too.
    tint.setAlphaF(0.35);
    painter.setBrush(tint);
  }
  painter.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(14, 4.5), QPointF(14, 11.5), QPointF(8, 14.5), QPointF(2, 11.5),
                                 QPointF(2, 4.5)}));
  painter.setBrush(Qt::NoBrush);
  painter.drawPolyline(QPolygonF({QPointF(2, 4.5), QPointF(8, 7.5), QPointF(14, 4.5)}));
  painter.drawLine(QPointF(8, 7.5), QPointF(8, 14.5));
}

void triangle(QPainter& painter, QPointF centre, double size) {
  fill(painter);
  painter.drawPolygon(QPolygonF({centre + QPointF(-size * 0.4, -size * 0.55), centre + QPointF(size * 0.6, 0),
                                 centre + QPointF(-size * 0.4, size * 0.55)}));
  painter.setBrush(Qt::NoBrush);
}

// Built on the first call and then shared by reference. A name listed here wins over the same name
// among the standard pictures, because makeIcon asks this table first.
const QHash<QString, std::function<void(QPainter&)>>& drawings() {
  static const QHash<QString, std::function<void(QPainter&)>> all{
      {"photo", picture},
      {"scope",
       [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 5.5, 5.5);
         p.drawEllipse(QPointF(8, 8), 1.2, 1.2);
         for (const auto& [from, to] : {std::pair{QPointF(8, 0.8), QPointF(8, 4)}, std::pair{QPointF(8, 12), QPointF(8, 15.2)},
                                        std::pair{QPointF(0.8, 8), QPointF(4, 8)}, std::pair{QPointF(12, 8), QPointF(15.2, 8)}}) {
           p.drawLine(from, to);
         }
       }},
      {"photo.badge.exclamationmark",
       [](QPainter& p) {
         // Cuts the picture off at 11.5 to leave a gap before the warning mark, which begins at
         // about 12.7. Clipping must be off again before the mark is drawn, or the mark would be
         // cut away.
         p.setClipRect(QRectF(0, 0, 11.5, 16));
         picture(p);
         p.setClipping(false);
         exclamation(p);
       }},
      {"lock.fill", [](QPainter& p) { lock(p, false); }},
      {"lock.open", [](QPainter& p) { lock(p, true); }},
      {"cube.transparent", [](QPainter& p) { cube(p, false); }},
      {"cube.transparent.fill", [](QPainter& p) { cube(p, true); }},
      {"play.circle",
       [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         triangle(p, QPointF(8.3, 8), 5.5);
       }},
      {"play.rectangle.fill",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 3, 13, 10), 2, 2);
         triangle(p, QPointF(8.3, 8), 5.5);
       }},
      {"video.badge.plus",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 5, 9, 8), 1.5, 1.5);
         p.drawPolygon(QPolygonF({QPointF(10.5, 8), QPointF(14.5, 6), QPointF(14.5, 12), QPointF(10.5, 10)}));
         p.drawLine(QPointF(12.5, 0.5), QPointF(12.5, 4.5));
         p.drawLine(QPointF(10.5, 2.5), QPointF(14.5, 2.5));
       }},
      {"square.and.pencil",
       [](QPainter& p) {
         // The frame is left open between (8, 2.5) and (13.5, 8), the corner through which the
         // pencil stroke passes.
         p.drawPolyline(QPolygonF({QPointF(8, 2.5), QPointF(2.5, 2.5), QPointF(2.5, 13.5), QPointF(13.5, 13.5), QPointF(13.5, 8)}));
         p.drawLine(QPointF(6.5, 9.5), QPointF(14, 2));
         p.drawLine(QPointF(6.5, 9.5), QPointF(6, 10));
       }},
      {"pencil",
       [](QPainter& p) {
         p.drawPolygon(QPolygonF({QPointF(11, 2.5), QPointF(13.5, 5), QPointF(5.5, 13), QPointF(2.5, 13.5), QPointF(3, 10.5)}));
         p.drawLine(QPointF(9.5, 4), QPointF(12, 6.5));
       }},
      {"trash",
       [](QPainter& p) {
         p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
         p.drawPolyline(QPolygonF({QPointF(6, 4), QPointF(6.5, 2), QPointF(9.5, 2), QPointF(10, 4)}));
         p.drawPolyline(QPolygonF({QPointF(4, 4), QPointF(5, 14), QPointF(11, 14), QPointF(12, 4)}));
         p.drawLine(QPointF(7, 6.5), QPointF(7, 11.5));
         p.drawLine(QPointF(9, 6.5), QPointF(9, 11.5));
       }},
      {"trash.fill",
       [](QPainter& p) {
         p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
         p.drawPolyline(QPolygonF({QPointF(6, 4), QPointF(6.5, 2), QPointF(9.5, 2), QPointF(10, 4)}));
         fill(p);
         // A closed polygon, since a polyline like the one in the outlined bin ignores the brush
         // and would stay hollow.
         p.drawPolygon(QPolygonF({QPointF(4, 4), QPointF(5, 14), QPointF(11, 14), QPointF(12, 4)}));
       }},
      {"line.3.horizontal.decrease.circle",
       [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.drawLine(QPointF(4.5, 5.5), QPointF(11.5, 5.5));
         p.drawLine(QPointF(5.75, 8), QPointF(10.25, 8));
         p.drawLine(QPointF(7, 10.5), QPointF(9, 10.5));
       }},
      {"xmark",
       [](QPainter& p) {
         p.drawLine(QPointF(4, 4), QPointF(12, 12));
         p.drawLine(QPointF(12, 4), QPointF(4, 12));
       }},
      {"xmark.circle.fill",
       [](QPainter& p) {
         fill(p);
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         // The cross is painted in white over the disc, so it has to come after it.
         p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
         p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
       }},
      {"person.crop.square",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(2, 2, 12, 12), 2, 2);
         p.drawEllipse(QPointF(8, 6.5), 2.2, 2.2);
         // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is a half turn, starting at
         // the right and going over the top. Only the upper half of the rectangle is used: the
         // shoulders rise from y = 13.5 to y = 10.
         p.drawArc(QRectF(4, 10, 8, 7), 0, 180 * 16);
       }},
      {"cube", [](QPainter& p) { cube(p, false); }},
      {"person.2",
       [](QPainter& p) {
         p.drawEllipse(QPointF(6, 5), 2.5, 2.5);
         p.drawArc(QRectF(1.5, 9, 9, 8), 0, 180 * 16);
         p.drawEllipse(QPointF(11.5, 5.5), 2, 2);
         p.drawArc(QRectF(9, 9.5, 6, 6), 0, 180 * 16);
       }},
      {"person.2.fill",
       [](QPainter& p) {
         fill(p);
         p.drawEllipse(QPointF(6, 5), 2.5, 2.5);
         // A chord closes the half turn with a straight base and takes the brush; an arc would
         // remain a bare line.
         p.drawChord(QRectF(1.5, 9, 9, 8), 0, 180 * 16);
         p.drawEllipse(QPointF(11.5, 5.5), 2, 2);
         p.drawChord(QRectF(9, 9.5, 6, 6), 0, 180 * 16);
       }},
      {"play.rectangle.on.rectangle",
       [](QPainter& p) {
         // Only the left and top edges of the rear frame are drawn. The front frame is hollow, so
         // the hidden edges would show through it.
         p.drawPolyline(QPolygonF({QPointF(1.5, 10.5), QPointF(1.5, 2.5), QPointF(11.5, 2.5)}));
         p.drawRoundedRect(QRectF(4, 5, 10.5, 8.5), 1.5, 1.5);
         fill(p);
         p.drawPolygon(QPolygonF({QPointF(8, 7.25), QPointF(11.25, 9.25), QPointF(8, 11.25)}));
       }},
      {"doc.badge.plus",
       [](QPainter& p) {
         // The outline stops at (8, 14) and (11, 8), leaving the lower right corner free for the
         // plus sign centred at (12.5, 12.25).
         p.drawPolyline(QPolygonF({QPointF(8, 14), QPointF(2.5, 14), QPointF(2.5, 1.5), QPointF(8, 1.5), QPointF(11, 4.5),
                                   QPointF(11, 8)}));
         p.drawLine(QPointF(12.5, 9.5), QPointF(12.5, 15));
         p.drawLine(QPointF(9.75, 12.25), QPointF(15.25, 12.25));
       }},
      {"sparkles",
       [](QPainter& p) {
         fill(p);
         // Eight corners alternate between tips at distance r and notches at a quarter of r on
         // both axes. For r = 5.5 the notches sit 1.375 from the centre, which gives the thin,
         // pinched rays.
         auto star = [&](QPointF c, double r) {
           p.drawPolygon(QPolygonF({c + QPointF(0, -r), c + QPointF(r * 0.25, -r * 0.25), c + QPointF(r, 0),
                                    c + QPointF(r * 0.25, r * 0.25), c + QPointF(0, r), c + QPointF(-r * 0.25, r * 0.25),
                                    c + QPointF(-r, 0), c + QPointF(-r * 0.25, -r * 0.25)}));
         };
         star(QPointF(6.5, 9), 5.5);
         star(QPointF(12.5, 3.5), 2.8);
       }},
      {"film",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(2.5, 1.5, 11, 13), 1.5, 1.5);
         p.drawLine(QPointF(5, 1.5), QPointF(5, 14.5));
         p.drawLine(QPointF(11, 1.5), QPointF(11, 14.5));
         p.drawLine(QPointF(5, 8), QPointF(11, 8));
       }},
      {"music.note.slash",
       [](QPainter& p) {
         p.drawLine(QPointF(10, 2.5), QPointF(10, 11.5));
         p.drawLine(QPointF(10, 2.5), QPointF(13.5, 4));
         fill(p);
         p.drawEllipse(QPointF(7.8, 11.8), 2.3, 1.8);
         p.setBrush(Qt::NoBrush);
         slash(p);
       }},
      {"speaker.slash.fill",
       [](QPainter& p) {
         fill(p);
         p.drawPolygon(QPolygonF({QPointF(2, 6), QPointF(5, 6), QPointF(9, 2.5), QPointF(9, 13.5), QPointF(5, 10), QPointF(2, 10)}));
         p.setBrush(Qt::NoBrush);
         slash(p);
       }},
      {"music.note",
       [](QPainter& p) {
         p.drawLine(QPointF(10, 2.5), QPointF(10, 11.5));
         p.drawLine(QPointF(10, 2.5), QPointF(13.5, 4));
         fill(p);
         p.drawEllipse(QPointF(7.8, 11.8), 2.3, 1.8);
       }},
      {"waveform",
       [](QPainter& p) {
         const double heights[] = {4, 8, 12, 7, 10, 5, 3};
         for (int i = 0; i < 7; ++i) {
           // Bars stand 2 apart from x = 2 to x = 14 and are centred on y = 8; the third, of
           // height 12, spans 2 to 14. The loop bound has to match the number of heights.
           const double x = 2 + i * 2;
           p.drawLine(QPointF(x, 8 - heights[i] / 2), QPointF(x, 8 + heights[i] / 2));
         }
       }},
      {"clock.fill",
       [](QPainter& p) {
         fill(p);
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.setBrush(Qt::NoBrush);
         // The hands are cut out of the disc, so they survive tinting. The mode stays on, and
         // anything drawn after this point would erase too.
         p.setCompositionMode(QPainter::CompositionMode_Clear);
         p.drawLine(QPointF(8, 8), QPointF(8, 4));
         p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
       }},
      {"clock",
       [](QPainter& p) {
         p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
         p.drawLine(QPointF(8, 8), QPointF(8, 4));
         p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
       }},
      {"magnifyingglass",
       [](QPainter& p) {
         p.drawEllipse(QPointF(6.5, 6.5), 4.8, 4.8);
         p.drawLine(QPointF(10, 10), QPointF(14.5, 14.5));
       }},
      {"person.2.slash",
       [](QPainter& p) {
         p.drawEllipse(QPointF(6, 5), 2.5, 2.5);
         p.drawArc(QRectF(1.5, 9, 9, 8), 0, 180 * 16);
         p.drawEllipse(QPointF(11.5, 5.5), 2, 2);
         p.drawArc(QRectF(9, 9.5, 6, 6), 0, 180 * 16);
         p.drawLine(QPointF(1.5, 1.5), QPointF(14.5, 14.5));
       }},
      {"link",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 5.5, 7.5, 5), 2.5, 2.5);
         p.drawRoundedRect(QRectF(7, 5.5, 7.5, 5), 2.5, 2.5);
       }},
      {"minus.magnifyingglass",
       [](QPainter& p) {
         p.drawEllipse(QPointF(6.5, 6.5), 4.8, 4.8);
         p.drawLine(QPointF(10, 10), QPointF(14.5, 14.5));
         p.drawLine(QPointF(4.3, 6.5), QPointF(8.7, 6.5));
       }},
      {"hourglass",
       [](QPainter& p) {
         p.drawLine(QPointF(3.5, 1.5), QPointF(12.5, 1.5));
         p.drawLine(QPointF(3.5, 14.5), QPointF(12.5, 14.5));
         // The outline passes through (8, 8) twice, which makes two triangles meeting at the neck
         // from a single polygon.
         p.drawPolygon(QPolygonF({QPointF(4.5, 1.5), QPointF(11.5, 1.5), QPointF(8, 8), QPointF(11.5, 14.5),
                                  QPointF(4.5, 14.5), QPointF(8, 8)}));
       }},
      {"key.fill",
       [](QPainter& p) {
         fill(p);
         p.drawEllipse(QRectF(1.5, 4.5, 7, 7));
         p.drawLine(QPointF(8.5, 8), QPointF(14.5, 8));
         p.drawLine(QPointF(12.5, 8), QPointF(12.5, 11));
         p.drawLine(QPointF(14.5, 8), QPointF(14.5, 10.5));
       }},
      {"person.badge.key.fill",
       [](QPainter& p) {
         fill(p);
         p.drawEllipse(QRectF(3, 1.5, 5, 5));
         p.drawPie(QRectF(0.5, 8, 10, 10), 0, 180 * 16);
         p.drawEllipse(QRectF(10, 8.5, 3.5, 3.5));
         p.drawLine(QPointF(11.75, 12), QPointF(11.75, 15));
         p.drawLine(QPointF(11.75, 14), QPointF(13.5, 14));
       }},
      {"exclamationmark.circle",
       [](QPainter& p) {
         p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
         p.drawLine(QPointF(8, 4.5), QPointF(8, 9));
         p.drawPoint(QPointF(8, 11.5));
       }},
      {"waveform.badge.exclamationmark",
       [](QPainter& p) {
         const double heights[] = {3, 7, 11, 6, 9, 4};
         for (int i = 0; i < 6; ++i) {
           // The last bar lands at 1.5 + 5 * 1.8 = 10.5, short of the warning mark, so no clipping
           // is needed here.
           const double x = 1.5 + i * 1.8;
           p.drawLine(QPointF(x, 8 - heights[i] / 2), QPointF(x, 8 + heights[i] / 2));
         }
         exclamation(p);
       }},
      {"bolt.slash",
       [](QPainter& p) {
         p.drawPolygon(QPolygonF({QPointF(9.5, 1.5), QPointF(3.5, 9), QPointF(7.5, 9), QPointF(6.5, 14.5),
                                  QPointF(12.5, 7), QPointF(8.5, 7)}));
         slash(p);
       }},
  };
  return all;
}

// Tries the sources in a fixed order and makes a new icon on every call; symbolIcon is what keeps
// the result. A name found nowhere yields an empty icon, not an error.
QIcon makeIcon(const QString& name) {
  if (name == "checkmark.circle.fill") {
    return badge(QColor(52, 168, 83), [](QPainter& p) {
      p.drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.4), QPointF(11, 5.8)}));
    });
  }
  if (name == "exclamationmark.circle.fill") {
    return badge(QColor(255, 149, 0), [](QPainter& p) {
      p.drawLine(QPointF(8, 4.6), QPointF(8, 8.6));
      p.drawPoint(QPointF(8, 11.2));
    });
  }
  if (name == "circle") return dot(QColor(128, 128, 128), false);
  if (const auto drawing = drawings().find(name); drawing != drawings().end()) return drawn(drawing.value());
  // Several names share one standard picture, so different names need not look different. The
  // actual look depends on the application's style.
  static const QHash<QString, QStyle::StandardPixmap> standard{
      {"film.stack", QStyle::SP_MediaPlay},
      {"list.bullet.below.rectangle", QStyle::SP_FileDialogListView},
      {"server.rack", QStyle::SP_DriveNetIcon},
      {"square.and.arrow.down", QStyle::SP_ArrowDown},
      {"square.and.arrow.up", QStyle::SP_ArrowUp},
      {"arrow.clockwise", QStyle::SP_BrowserReload},
      {"list.bullet.rectangle", QStyle::SP_FileDialogDetailedView},
      {"books.vertical", QStyle::SP_DirIcon},
      {"folder", QStyle::SP_DirIcon},
      {"book.closed", QStyle::SP_DirClosedIcon},
      {"doc.text", QStyle::SP_FileIcon},
      {"doc.plaintext", QStyle::SP_FileIcon},
      {"plus", QStyle::SP_FileDialogNewFolder},
      {"dollarsign.circle", QStyle::SP_DialogApplyButton},
      {"exclamationmark.triangle", QStyle::SP_MessageBoxWarning},
      {"exclamationmark.triangle.fill", QStyle::SP_MessageBoxWarning},
      {"desktopcomputer", QStyle::SP_ComputerIcon},
      {"text.badge.plus", QStyle::SP_FileDialogNewFolder},
      {"wand.and.stars", QStyle::SP_BrowserReload},
      {"sidebar.right", QStyle::SP_FileDialogInfoView},
      {"icloud", QStyle::SP_DriveNetIcon},
      {"icloud.and.arrow.up", QStyle::SP_ArrowUp},
      {"pause.circle", QStyle::SP_MediaPause},
      {"play.circle.fill", QStyle::SP_MediaPlay},
      {"pause.circle.fill", QStyle::SP_MediaPause},
      {"backward.end.fill", QStyle::SP_MediaSkipBackward},
      {"forward.end.fill", QStyle::SP_MediaSkipForward},
      {"play.fill", QStyle::SP_MediaPlay},
      {"pause.fill", QStyle::SP_MediaPause},
      {"play.square", QStyle::SP_MediaPlay},
      {"speaker.wave.2.fill", QStyle::SP_MediaVolume},
      {"speaker.wave.2", QStyle::SP_MediaVolume},
      {"speaker.slash", QStyle::SP_MediaVolumeMuted},
      {"stop.circle.fill", QStyle::SP_MediaStop},
  };
  const auto found = standard.find(name);
  if (found == standard.end()) return {};
  // Needs a running application object. The style is asked once per name, so a cached icon keeps
  // the look of the style in use at its first request.
  return QApplication::style()->standardIcon(found.value());
}


}  // namespace

// Works on its own copy, so the cached icon keeps its colours. An unknown name gives an empty icon
// and therefore a null pixmap.
QPixmap tintedSymbol(const QString& name, const QColor& colour, int size) {
  QPixmap pixmap = symbolIcon(name).pixmap(size, size);
  QPainter painter(&pixmap);
  // Replaces the colour but keeps the existing transparency: clear areas stay clear, soft edges
  // stay soft, and marks cut out of a badge remain visible as holes.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), colour);
  return pixmap;
}

// The cache has no lock and holds pixmaps, so calls belong on the GUI thread. Empty icons for
// unknown names are cached as well, which spares a repeated search.
QIcon symbolIcon(const QString& name) {
  // Made once: a standard icon is read from its compressed picture each time it is asked for,
  // and a page of rows asks for the same few many times.
  // The icons go with the application object, not after it, as pixmaps must.
  static QHash<QString, QIcon>* made = [] {
    auto* icons = new QHash<QString, QIcon>;
    // The lambda needs no capture because the pointer is static, and it is set long before the
    // routine runs at application shutdown. Only the contents are released; the table itself stays
    // allocated, so the pointer remains valid.
    qAddPostRoutine([] { made->clear(); });
    return icons;
  }();
  auto found = made->find(name);
  // The icon is complete before it is inserted, and insert returns the new position, so the line
  // below serves both a hit and a miss.
  if (found == made->end()) found = made->insert(name, makeIcon(name));
  return found.value();
}

}  // namespace vb

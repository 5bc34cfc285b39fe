/*
 * Shows a scene's label as a small rounded chip, tinted with the colour for its number. The full
 * label is kept apart from the displayed text, so each resize shortens it afresh and the size
 * hints do not depend on what is shown.
 */
#include "Vellumbright/SceneViews/SceneChip.hpp"

#include <QFontMetrics>

#include "Vellumbright/SceneViews/SceneColor.hpp"

namespace vb {

namespace {
constexpr int horizontalInset = 6;
constexpr int verticalInset = 2;
}  // namespace

SceneChip::SceneChip(std::string label, std::optional<std::int64_t> number, QWidget* parent)
    : QLabel(parent), label_(std::move(label)), number_(number) {
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  small.setWeight(QFont::Medium);
  setFont(small);
  setWordWrap(false);
  setToolTip(QString::fromStdString(label_));
  const QColor colour = SceneColor::of(number_);
  QColor fill = colour;
  fill.setAlphaF(0.18f);
  // Half the chip's height rounds the ends fully: a text height of 13 gives (13 + 4) / 2 = 8.
  const int radius = (QFontMetrics(small).height() + 2 * verticalInset) / 2;
  setStyleSheet(QString("QLabel { color: %1; background-color: %2; border-radius: %3px; padding: %4px %5px; }")
                    .arg(colour.name(QColor::HexArgb), fill.name(QColor::HexArgb))
                    .arg(radius)
                    .arg(verticalInset)
                    .arg(horizontalInset));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  elide();
}

QSize SceneChip::sizeHint() const {
  const QFontMetrics metrics(font());
  // Must match the room worked out in elide: a 50 pixel label asks for 50 + 12 + 2 = 64, which
  // leaves exactly 50 for the text.
  return {metrics.horizontalAdvance(QString::fromStdString(label_)) + 2 * horizontalInset + 2,
          metrics.height() + 2 * verticalInset};
}

QSize SceneChip::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(QStringLiteral("…")) + 2 * horizontalInset + 2, metrics.height() + 2 * verticalInset};
}

void SceneChip::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

// One line whatever the width: the end gives way to an ellipsis, and the tooltip keeps it all.
void SceneChip::elide() {
  // Clamped because a chip narrower than its insets would give a negative width.
  const int room = std::max(0, width() - 2 * horizontalInset - 2);
  const QString full = QString::fromStdString(label_);
  const QString shown = QFontMetrics(font()).elidedText(full, Qt::ElideRight, room);
  // Setting unchanged text is skipped, as it could prompt another layout pass from within a
  // resize.
  if (text() != shown) setText(shown);
}

}  // namespace vb

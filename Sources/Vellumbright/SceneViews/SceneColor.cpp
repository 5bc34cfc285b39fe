/*
 * Gives a scene number its colour from eight fixed ones, starting over when they run out.
 */
#include "Vellumbright/SceneViews/SceneColor.hpp"

#include <QGuiApplication>
#include <QPalette>

namespace vb::SceneColor {

const std::vector<QColor>& palette() {
  static const std::vector<QColor> colours = {
      QColor(48, 176, 199),   // teal
      QColor(255, 149, 0),    // orange
      QColor(175, 82, 222),   // purple
      QColor(52, 199, 89),    // green
      QColor(255, 45, 85),    // pink
      QColor(0, 122, 255),    // blue
      QColor(162, 132, 94),   // brown
      QColor(88, 86, 214),    // indigo
  };
  return colours;
}

QColor of(std::optional<std::int64_t> number) {
  if (!number || *number < 1) return QGuiApplication::palette().color(QPalette::PlaceholderText);
  const auto& colours = palette();
  // Scenes count from 1 and indexes from 0: scene 8 gives 7, scene 9 gives 8 % 8 = 0. The check
  // above rules out a negative remainder.
  return colours[static_cast<std::size_t>((*number - 1) % static_cast<std::int64_t>(colours.size()))];
}

}  // namespace vb::SceneColor

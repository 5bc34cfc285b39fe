#pragma once
// One colour per scene number, the same wherever a scene is shown (take chips, the timeline).
#include <cstdint>
#include <optional>
#include <vector>

#include <QColor>

namespace vb::SceneColor {

// Teal, orange, purple, green, pink, blue, brown and indigo: fixed colours that read on light
// and dark palettes alike, since Qt has no named system colours.
const std::vector<QColor>& palette();

// Scene 1 is the first colour and scene 9 the first again; no number, or one below 1, is the
// application palette's muted text colour.
QColor of(std::optional<std::int64_t> number);

}  // namespace vb::SceneColor

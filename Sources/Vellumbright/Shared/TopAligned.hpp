#pragma once
// Puts a view at the top of the area it is given, centred, a set distance below the top edge,
// with empty space below: the place of an empty state that should not float mid-window.
class QWidget;

namespace vb {

// A column that fills the available width and height and holds `content` `distance` pixels
// below its top, horizontally centred, and a flexible space under it. It takes `content` over.
QWidget* topAligned(QWidget* content, int distance, QWidget* parent = nullptr);

}  // namespace vb

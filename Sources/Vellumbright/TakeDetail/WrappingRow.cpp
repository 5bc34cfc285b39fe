/*
 * Places items at their hinted size from left to right and breaks the line when the next would
 * cross the right edge. Measuring and placing share one routine, so the height reported for a
 * width matches the layout drawn.
 */
#include "Vellumbright/TakeDetail/WrappingRow.hpp"

#include <algorithm>

#include <QWidget>

namespace vb {

WrappingRow::WrappingRow(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

WrappingRow::~WrappingRow() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRow::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrappingRow::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize WrappingRow::minimumSize() const {
  // The widest single item: anything narrower would cut it off.
  QSize size;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    size = size.expandedTo(item->sizeHint());
  }
  return size;
}

QSize WrappingRow::sizeHint() const {
  int width = 0;
  int height = 0;
  bool first = true;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += hint.width() + (first ? 0 : gap_);
    height = std::max(height, hint.height());
    first = false;
  }
  return {width, height};
}

void WrappingRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int WrappingRow::arrange(const QRect& rect, bool place) const {
  int x = rect.x();
  int y = rect.y();
  int line = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // The first item of a line stays even when too wide, so no empty line comes before it. In a
    // width of 100 with gap 10, two 50-wide items wrap: the second starts at 60 and would end at
    // 110.
    if (x > rect.x() && x + hint.width() > rect.x() + rect.width()) {
      x = rect.x();
      y += line + gap_;
      line = 0;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + gap_;
    line = std::max(line, hint.height());
  }
  return y + line - rect.y();
}

}  // namespace vb

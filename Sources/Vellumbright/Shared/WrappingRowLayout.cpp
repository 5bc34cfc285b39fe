#include "Vellumbright/Shared/WrappingRowLayout.hpp"

#include <algorithm>

#include <QWidget>

namespace vb {

WrappingRowLayout::WrappingRowLayout(QWidget* parent, int spacing, int lineSpacing)
    : QLayout(parent), lineSpacing_(lineSpacing) {
  setSpacing(spacing);
  setContentsMargins(0, 0, 0, 0);
}

WrappingRowLayout::~WrappingRowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void WrappingRowLayout::addFlexibleSpace() { spring_ = count(); }

void WrappingRowLayout::insertWidget(int index, QWidget* widget) {
  addChildWidget(widget);
  index = std::clamp(index, 0, count());
  items_.insert(items_.begin() + index, new QWidgetItem(widget));
  if (spring_ >= 0 && index < spring_) ++spring_;
  invalidate();
}

void WrappingRowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* WrappingRowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* WrappingRowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  if (spring_ > index) --spring_;
  return item;
}

int WrappingRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize WrappingRowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) {
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  }
  const QMargins margins = contentsMargins();
  return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize WrappingRowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  bool first = true;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += item->sizeHint().width() + (first ? 0 : spacing());
    height = std::max(height, item->sizeHint().height());
    first = false;
  }
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void WrappingRowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// Lays the visible items out in lines within `rect` and returns the height they need.
int WrappingRowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int room = std::max(1, area.width());
  struct Placed {
    int index;
    QSize size;
  };
  std::vector<std::vector<Placed>> lines(1);
  int used = 0;
  for (int i = 0; i < count(); ++i) {
    QLayoutItem* item = items_[static_cast<std::size_t>(i)];
    if (item->isEmpty()) continue;
    QSize size = item->sizeHint().expandedTo(item->minimumSize()).boundedTo(item->maximumSize());
    size.setWidth(std::min(size.width(), room));
    const int needed = lines.back().empty() ? size.width() : used + spacing() + size.width();
    if (!lines.back().empty() && needed > room) {
      lines.emplace_back();
      used = size.width();
    } else {
      used = needed;
    }
    lines.back().push_back({i, size});
  }

  int top = area.top();
  bool first = true;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (!first) top += lineSpacing_;
    first = false;
    int height = 0;
    int width = spacing() * static_cast<int>(line.size() - 1);
    for (const Placed& placed : line) {
      height = std::max(height, placed.size.height());
      width += placed.size.width();
    }
    if (apply) {
      // The spare width goes where the flexible space stands: before the line's first item
      // that comes after it (a hidden item may hold the space's own place).
      const int spare = std::max(0, room - width);
      bool spent = false;
      int x = area.left();
      for (const Placed& placed : line) {
        if (!spent && spring_ >= 0 && placed.index >= spring_) {
          x += spare;
          spent = true;
        }
        const int y = top + (height - placed.size.height()) / 2;
        items_[static_cast<std::size_t>(placed.index)]->setGeometry(QRect(QPoint(x, y), placed.size));
        x += placed.size.width() + spacing();
      }
    }
    top += height;
  }
  const QMargins margins = contentsMargins();
  return top - area.top() + margins.top() + margins.bottom();
}

}  // namespace vb

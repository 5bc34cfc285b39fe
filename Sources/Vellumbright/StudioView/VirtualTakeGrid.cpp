/*
 * Keeps a scrolling grid of take cards in step with the scroll position, the widget size and the
 * studio model. Nearly everything passes through relayout(), which turns the size and the top row
 * into a window of positions, matches cells to that window, places them, updates the status row
 * and asks the model for the window's range. Scrolling, resizing, showing and model signals all
 * lead there, and newly loaded takes return through takesChanged. The flags relaying_ and quiet_
 * stop the scroll bar moves that a pass makes itself from starting another pass.
 */
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {
namespace {

constexpr const char* view = "virtual_take_grid";
constexpr const char* cellControl = "c_876888e73d848ed3";
constexpr const char* retryControl = "c_ec563eca04ff4a4b";
constexpr double cornerRadius = 12;
constexpr int cardInset = 12;

QFont captionFont(const QWidget* widget) {
  QFont caption = widget->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  return caption;
}

QColor secondaryColour(const QWidget* widget) {
  return widget->palette().color(QPalette::Disabled, QPalette::WindowText);
}

const char* const selectAction = "Select take";

// A cell tells assistive technology which take it shows and offers to select it.
class CellAccessible : public QAccessibleWidget {
 public:
  explicit CellAccessible(TakeGridCell* cell) : QAccessibleWidget(cell, QAccessible::Grouping) {}
  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
    // The cast holds because cellAccessible() builds this object only after the class name has
    // matched.
    const Take& take = static_cast<TakeGridCell*>(widget())->take();
    return QString("Take %1, %2").arg(take.number).arg(QString::fromStdString(take.title));
  }
  // This list replaces the base class's actions instead of adding to them, and doAction() answers
  // to the same single name, so the two must change together.
  QStringList actionNames() const override { return {selectAction}; }
  void doAction(const QString& name) override {
    if (name == selectAction) static_cast<TakeGridCell*>(widget())->select();
  }
};

// Qt asks its factories by class name. Null for another class, a missing object or a non-widget
// leaves the question to the next factory; a wrong match would make the cast below invalid.
QAccessibleInterface* cellAccessible(const QString& className, QObject* object) {
  if (className != "vb::TakeGridCell" || !object || !object->isWidgetType()) return nullptr;
  return new CellAccessible(static_cast<TakeGridCell*>(object));
}

}  // namespace

std::string TakeGridSlot::id() const {
  return std::to_string(index) + ":" + (take ? take->id : std::string("loading"));
}

// ---- Cell

TakeGridCell::TakeGridCell(StudioModel& studio, Take take, QWidget* parent)
    : QWidget(parent), studio_(studio), take_(std::move(take)) {
  // Every cell carries the click's control id; tests tell the cells apart by their take.
  setObjectName(cellControl);
  setAttribute(Qt::WA_Hover);
  // The static's initializer runs once in the process, when the first cell is built, so the
  // factory is in place before assistive technology can ask about a cell.
  static const bool accessible = [] {
    QAccessible::installFactory(cellAccessible);
    return true;
  }();
  (void)accessible;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(cardInset, cardInset, cardInset, cardInset);
  layout->setSpacing(0);
  // The stretch takes the leftover height. setCard() inserts at index 0, above it, so a card
  // shorter than the frame stays at the top.
  layout->addStretch(1);
}

// Relies on the box layout made in the constructor. A null card, which updateSlots() passes when
// there is no builder, leaves the frame empty. The layout makes the card a child of the cell, so
// the two are deleted together.
void TakeGridCell::setCard(QWidget* card) {
  card_ = card;
  if (!card) return;
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  layout->insertWidget(0, card, 0, Qt::AlignTop);
  card->show();
}

void TakeGridCell::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void TakeGridCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int ring = ringWidth();
  // A pen paints half its width on either side of the path. Moving the path in by half the ring (1
  // for a ring of 2, 0.5 for a ring of 1) keeps the whole stroke inside the widget instead of
  // clipping its outer half.
  const QRectF area = QRectF(rect()).adjusted(ring / 2.0, ring / 2.0, -ring / 2.0, -ring / 2.0);
  QPainterPath shape;
  shape.addRoundedRect(area, cornerRadius, cornerRadius);
  painter.fillPath(shape, palette().color(QPalette::AlternateBase));
  QColor border = selected_ ? palette().color(QPalette::Highlight) : palette().color(QPalette::WindowText);
  if (!selected_) border.setAlphaF(0.2);
  painter.setPen(QPen(border, ring));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

void TakeGridCell::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
}

void TakeGridCell::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release, both inside this cell; dragging out before
  // letting go selects nothing. pressed_ is cleared before the early return, so a broken-off press
  // cannot pair with a later release.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (!click) return QWidget::mouseReleaseEvent(event);
  event->accept();
  VellumbrightAnalytics::record("tap_gesture_virtual_take_grid", view, cellControl, "on_tap_gesture");
  select();
}

void TakeGridCell::select() {
  // The take goes to the detail pane; the multi-selection stays as it was.
  studio_.selectTake(take_);
}

// ---- Grid

VirtualTakeGrid::VirtualTakeGrid(StudioModel& studio, std::optional<std::vector<Take>> filtered, CardBuilder card,
                                 QWidget* parent)
    : QAbstractScrollArea(parent), studio_(studio), filtered_(std::move(filtered)), card_(std::move(card)) {
  setObjectName(filtered_ ? "filteredTakeGridCells" : "virtualTakeGrid");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setViewportMargins(0, 0, 0, static_cast<int>(statusHeight));
  // The scroll bar stops above the status row, which stands under the viewport.
  auto* under = new QWidget;
  under->setFixedHeight(static_cast<int>(statusHeight));
  addScrollBarWidget(under, Qt::AlignBottom);
  verticalScrollBar()->setSingleStep(40);

  status_ = new QWidget(this);
  status_->setObjectName("takeGridStatus");
  auto* row = new QHBoxLayout(status_);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(8);
  count_ = new QLabel;
  count_->setObjectName("takeGridCount");
  count_->setTextFormat(Qt::PlainText);
  count_->setFont(captionFont(this));
  QPalette secondary = count_->palette();
  secondary.setColor(QPalette::WindowText, secondaryColour(this));
  count_->setPalette(secondary);
  row->addWidget(count_);
  row->addStretch(1);
  busy_ = new QProgressBar;
  busy_->setObjectName("takeGridLoading");
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setMaximumSize(48, 8);
  busy_->setAccessibleName("Loading takes");
  row->addWidget(busy_);
  errorText_ = new QLabel("Could not load takes");
  errorText_->setObjectName("takeGridError");
  errorText_->setTextFormat(Qt::PlainText);
  errorText_->setFont(captionFont(this));
  QPalette orange = errorText_->palette();
  orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
  errorText_->setPalette(orange);
  row->addWidget(errorText_);
  retry_ = new QPushButton("Retry");
  retry_->setObjectName(retryControl);
  row->addWidget(retry_);
  connect(retry_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("retry", view, retryControl, "button");
    // The range as it is at the press; forced, so a window already loaded loads again.
    const auto range = window_.range;
    studio_.takeWindow().loadTakeWindow(range.lower, range.count(), true);
  });

  connect(&studio_, &StudioModel::takesChanged, this, &VirtualTakeGrid::relayout);
  // Filtered keyframes arrive with the scene map.
  connect(&studio_, &StudioModel::sceneMapChanged, this, [this] {
    if (filtered_) relayout();
  });
  connect(&studio_, &StudioModel::selectedTakeIDChanged, this, &VirtualTakeGrid::updateSelection);
  // Returns at once, since a widget is not visible while it is being constructed. The first real
  // layout comes from showEvent().
  relayout();
}

VirtualTakeGrid::~VirtualTakeGrid() = default;

// Whether filtered_ holds a value is what decides the mode throughout, so assigning it on a
// windowed grid would switch that grid to filtered mode.
void VirtualTakeGrid::setFiltered(std::vector<Take> takes) {
  filtered_ = std::move(takes);
  relayout();
}

// Hides the two modes from the layout code: a position p is found at takes[p - offset]. The
// pointers lead into filtered_ or the model, so a Source is fetched anew for each use and not kept
// across a change of either.
VirtualTakeGrid::Source VirtualTakeGrid::source() const {
  Source source;
  if (filtered_) {
    source.takes = &*filtered_;
    source.offset = 0;
    source.total = static_cast<std::int64_t>(filtered_->size());
    source.keyframes = &studio_.filteredKeyframes();
  } else {
    source.takes = &studio_.takes();
    source.offset = studio_.takeWindowStart();
    source.total = studio_.totalTakes();
    source.keyframes = &studio_.takeKeyframes();
  }
  return source;
}

std::int64_t VirtualTakeGrid::total() const { return source().total; }

// Rows are rounded up by the remainder: 25 takes in 4 columns give 6 full rows plus 1, so 7 * 436
// + 16 = 3068. The floors of 0 takes and 1 column keep the division valid before a window has been
// computed.
double VirtualTakeGrid::contentHeight() const {
  const std::int64_t n = std::max<std::int64_t>(total(), 0);
  const std::int64_t columns = std::max<std::int64_t>(window_.columns, 1);
  const std::int64_t rows = n / columns + (n % columns != 0 ? 1 : 0);
  return static_cast<double>(rows) * rowPitch + padding;
}

void VirtualTakeGrid::relayout() {
  // Measured only once shown: a hidden grid's size is not the one it will have.
  if (relaying_ || !isVisible()) return;
  relaying_ = true;
  const Source data = source();
  // The full width, scroll bar included, goes into the window. The bar appearing or vanishing
  // therefore cannot change the columns and set off another rearrangement.
  const double width = this->width();
  const double viewportHeight = std::max(static_cast<double>(height()) - statusHeight, 0.0);
  auto compute = [&] {
    return TakeGridWindow(width, static_cast<double>(firstVisibleRow_) * rowPitch + padding, data.total,
                          viewportHeight);
  };
  TakeGridWindow next = compute();
  bool rescroll = false;
  // The product of row and old columns is the position of the take at the top. Going from 5 to 3
  // columns at row 6 gives 6 * 5 / 3 = 10, and row 10 starts with take position 30, as row 6 did
  // before. The window must then be computed again for the new row.
  if (windowKnown_ && next.columns != window_.columns) {
    // Keeps the take that was at the top near the top when the width changes the columns.
    firstVisibleRow_ = firstVisibleRow_ * window_.columns / next.columns;
    next = compute();
    rescroll = true;
  }
  window_ = next;
  // The first sizing is not a change of columns.
  windowKnown_ = true;
  // On a narrow grid the card shrinks to fit between the side paddings: a width of 200 leaves at
  // most 168, and below 32 it becomes 0 instead of negative.
  cardWidth_ = std::min(std::max(width - 2 * padding, 0.0), TakeGridWindow::cardWidth);

  // Setting the range can clamp the bar's value, and both that and setValue() reach
  // scrollContentsBy(). With quiet_ set it moves the cells and stops there.
  quiet_ = true;
  updateScrollRange();
  if (rescroll) verticalScrollBar()->setValue(static_cast<int>(static_cast<double>(firstVisibleRow_) * rowPitch));
  // Read from the bar with the formula scrollContentsBy() uses, because it can differ from
  // firstVisibleRow_: after a rescroll to row 10 the bar stands at 4360, and (4360 - 16) / 436
  // gives 9. Recording 9 keeps the next small scroll from counting as a change of row.
  reportedRow_ =
      static_cast<std::int64_t>(std::max(static_cast<double>(verticalScrollBar()->value()) - padding, 0.0) / rowPitch);
  quiet_ = false;

  // The order matters: cells must exist before they are placed or marked as selected, and the
  // request comes after the window is final. The viewport is repainted because placeholders are
  // drawn on it and are not widgets.
  updateSlots();
  placeCells();
  updateStatus();
  updateSelection();
  requestWindow();
  viewport()->update();
  relaying_ = false;
}

void VirtualTakeGrid::updateScrollRange() {
  const int page = viewport()->height();
  const double room = std::max(contentHeight() - page, 0.0);
  auto* bar = verticalScrollBar();
  bar->setPageStep(std::max(page, 1));
  // The scroll bar counts in int, so the room is capped at the largest int before the cast, which
  // would otherwise be undefined for a huge grid.
  bar->setRange(0, static_cast<int>(std::min(std::ceil(room), 2147483647.0)));
}

// Moves the cells still wanted from cells_ to kept, builds those that are new, and drops whatever
// remains in cells_. A cell is matched by slot id, which holds both position and take id, so a
// reused cell already has the right position.
void VirtualTakeGrid::updateSlots() {
  const Source data = source();
  const auto& takes = *data.takes;
  std::vector<TakeGridSlot> made;
  made.reserve(static_cast<std::size_t>(std::max<std::int64_t>(window_.range.count(), 0)));
  std::map<std::string, QPointer<TakeGridCell>> kept;
  for (std::int64_t p = window_.range.lower; p < window_.range.upper; ++p) {
    TakeGridSlot slot;
    slot.index = p;
    // In windowed mode the model holds a stretch of takes starting at the offset: with offset 48,
    // position 50 is takes[2]. A position before or after the stretch keeps an empty take and is
    // painted as a placeholder.
    const std::int64_t index = p - data.offset;
    if (index >= 0 && index < static_cast<std::int64_t>(takes.size())) {
      slot.take = takes[static_cast<std::size_t>(index)];
      const auto found = data.keyframes->find(slot.take->id);
      if (found != data.keyframes->end()) slot.imageURL = found->second;
    }
    if (slot.take) {
      const std::string id = slot.id();
      auto existing = cells_.find(id);
      if (existing != cells_.end() && existing->second) {
        // The builder keeps the card's own inputs current; the frame only needs the newest copy
        // for the click.
        existing->second->setTake(*slot.take);
        kept.emplace(id, existing->second);
        cells_.erase(existing);
      } else {
        auto* cell = new TakeGridCell(studio_, *slot.take, viewport());
        cell->setPosition(p);
        cell->setCard(card_ ? card_(*slot.take, slot.imageURL, cell) : nullptr);
        kept.emplace(id, cell);
      }
    }
    made.push_back(std::move(slot));
  }
  for (auto& [id, cell] : cells_) {
    if (!cell) continue;
    // Deleted later: the cell may be handling the event that moved the window. Until then it no
    // longer answers to the cells' id.
    cell->hide();
    cell->setObjectName("droppedTakeCell");
    cell->deleteLater();
  }
  cells_ = std::move(kept);
  slots_ = std::move(made);
}

// Row and column come from dividing the position: with 3 columns, position 7 is row 2, column 1,
// so its y is 16 + 2 * 436 = 888 less the scroll value. The result is in viewport coordinates and
// moves with each scroll.
QRect VirtualTakeGrid::cellRect(std::int64_t position) const {
  const std::int64_t columns = std::max<std::int64_t>(window_.columns, 1);
  const std::int64_t row = position / columns;
  const std::int64_t column = position % columns;
  const double x = padding + static_cast<double>(column) * (cardWidth_ + TakeGridWindow::spacing);
  const double y = padding + static_cast<double>(row) * rowPitch - verticalScrollBar()->value();
  return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(cardWidth_),
               static_cast<int>(TakeGridWindow::cardHeight));
}

void VirtualTakeGrid::placeCells() {
  for (auto& [id, cell] : cells_) {
    if (!cell) continue;
    const QRect rect = cellRect(cell->position());
    if (cell->geometry() != rect) cell->setGeometry(rect);
    // A child added to a parent that is already on screen stays hidden until shown. Showing it
    // after setGeometry() lets it appear in its place.
    if (cell->isHidden()) cell->show();
  }
}

void VirtualTakeGrid::updateStatus() {
  count_->setText(QString("%1 takes").arg(total()));
  const bool windowed = !filtered_;
  const bool loading = windowed && studio_.loading();
  // A running load hides an earlier failure, so the spinner and the Retry button are not shown
  // together. Filtered mode shows neither.
  const bool failed = windowed && !loading && studio_.takeWindowError().has_value();
  busy_->setVisible(loading);
  errorText_->setVisible(failed);
  retry_->setVisible(failed);
}

void VirtualTakeGrid::updateSelection() {
  const auto& selected = studio_.selectedTakeID();
  for (auto& [id, cell] : cells_) {
    if (cell) cell->setSelected(selected && cell->take().id == *selected);
  }
}

void VirtualTakeGrid::requestWindow() {
  if (filtered_) return;
  const auto range = window_.range;
  // requested_ also keeps a range whose load failed, so further passes over the same window do not
  // repeat it; Retry is the way to load it again.
  if (range.empty() || requested_ == range) return;
  requested_ = range;
  // On the next turn: a load started from inside the model's own signal would re-enter it.
  QPointer<VirtualTakeGrid> self(this);
  QTimer::singleShot(0, this, [self, range] {
    // When the window has moved on before the timer fires, the older request is dropped and the
    // newer one's timer does the loading.
    if (!self || self->requested_ != range) return;
    self->studio_.takeWindow().loadTakeWindow(range.lower, range.count(), false);
  });
}

void VirtualTakeGrid::scrollContentsBy(int, int) {
  placeCells();
  viewport()->update();
  if (quiet_ || relaying_) return;
  // The top padding counts as part of row 0: a value of 451 gives 435 / 436, still row 0, and 452
  // gives row 1. Within a row the cells just move, with no new window.
  const auto row =
      static_cast<std::int64_t>(std::max(static_cast<double>(verticalScrollBar()->value()) - padding, 0.0) / rowPitch);
  if (row == reportedRow_) return;
  // Only another row reaching the top moves the window.
  reportedRow_ = row;
  firstVisibleRow_ = row;
  relayout();
}

void VirtualTakeGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The status row is a child of the scroll area, not of the viewport, so it does not scroll. It
  // fills the strip that the viewport's bottom margin leaves free.
  status_->setGeometry(0, height() - static_cast<int>(statusHeight), width(), static_cast<int>(statusHeight));
  status_->raise();
  relayout();
}

void VirtualTakeGrid::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  relayout();
}

std::vector<TakeGridCell*> VirtualTakeGrid::cells() const {
  std::vector<TakeGridCell*> all;
  // Goes by slots_, not by the map, whose string keys would put "10:" before "2:".
  for (const auto& slot : slots_) {
    if (auto* found = cell(slot.index)) all.push_back(found);
  }
  return all;
}

TakeGridCell* VirtualTakeGrid::cell(std::int64_t position) const {
  for (const auto& slot : slots_) {
    if (slot.index != position) continue;
    const auto found = cells_.find(slot.id());
    return found != cells_.end() ? found->second.data() : nullptr;
  }
  return nullptr;
}

std::vector<std::string> VirtualTakeGrid::slotIDs() const {
  std::vector<std::string> ids;
  ids.reserve(slots_.size());
  for (const auto& slot : slots_) ids.push_back(slot.id());
  return ids;
}

std::int64_t VirtualTakeGrid::fillers() const {
  const auto& range = window_.range;
  if (range.empty()) return 0;
  const std::int64_t columns = std::max<std::int64_t>(window_.columns, 1);
  // Finds the start of the last row, then counts what is missing from it: for positions 0 to 9 in
  // 4 columns the last row starts at 8, and 8 + 4 - 10 = 2. This takes the range to begin at the
  // start of a row.
  const std::int64_t lastStart = range.lower + (range.count() - 1) / columns * columns;
  return std::max<std::int64_t>(lastStart + columns - range.upper, 0);
}

std::optional<QString> VirtualTakeGrid::placeholderText(std::int64_t position) const {
  for (const auto& slot : slots_) {
    if (slot.index == position && !slot.take) return QString("Loading take %1\u2026").arg(position + 1);
  }
  return std::nullopt;
}

// The scroll area receives the viewport's paint events here, so the painter is opened on the
// viewport and the event's rectangle can be compared with cellRect() directly.
void VirtualTakeGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(0.08);
  painter.setFont(captionFont(this));
  for (const auto& slot : slots_) {
    if (slot.take) continue;
    const QRect rect = cellRect(slot.index);
    if (!rect.intersects(event->rect())) continue;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect), cornerRadius, cornerRadius);
    painter.fillPath(shape, fill);
    painter.setPen(secondaryColour(this));
    painter.drawText(rect, Qt::AlignCenter, QString("Loading take %1\u2026").arg(slot.index + 1));
  }
}

}  // namespace vb

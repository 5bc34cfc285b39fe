#pragma once
// A chapter's takes as a grid of cards in one vertical scroll area, for chapters of any length:
// only the rows around the visible part are built (at most 96 cards), and the space of all other
// rows is counted, not laid out, so the scroll bar always spans the whole grid (436 per row).
// In windowed mode the grid asks the studio model for exactly the takes of its window and shows
// a placeholder for each position not loaded yet; in filtered mode it shows the list it is given
// and loads nothing. Under the grid a status row shows the count, and in windowed mode whether a
// load runs or failed ("Retry"). A click on a card makes its take the detail pane's take.
// The cards are the card builder's, which keeps live cards up to date itself: the grid only
// places them in their cell frames and drops them. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QPointer>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vb {

class StudioModel;

// One cell of a grid row.
struct TakeGridSlot {
  std::int64_t index = 0;
  std::optional<Take> take;  // absent while the take at this position is not loaded
  std::optional<std::filesystem::path> imageURL;
  // The position, a colon, and the take's id or "loading": a placeholder that receives its take
  // becomes another cell.
  std::string id() const;
};

// The frame of one built card: background, selection ring and the click that selects the take.
class TakeGridCell : public QWidget {
  Q_OBJECT
 public:
  TakeGridCell(StudioModel& studio, Take take, QWidget* parent);
  const Take& take() const { return take_; }
  QWidget* card() const { return card_; }
  std::int64_t position() const { return position_; }
  void setPosition(std::int64_t position) { position_ = position; }
  void setTake(Take take) { take_ = std::move(take); }
  void setCard(QWidget* card);
  // 2 while its take is the selected take (accent ring), else 1 (faint ring).
  int ringWidth() const { return selected_ ? 2 : 1; }
  void setSelected(bool selected);
  // Makes its take the selected take, as a click does but without the usage event (the
  // accessibility action "Select take").
  void select();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  StudioModel& studio_;
  Take take_;
  QWidget* card_ = nullptr;
  std::int64_t position_ = 0;
  bool selected_ = false;
  bool pressed_ = false;
};

class VirtualTakeGrid : public QAbstractScrollArea {
  Q_OBJECT
 public:
  // Makes the card for a loaded take and its opening keyframe, as a child of `parent`.
  using CardBuilder = std::function<QWidget*(const Take&, std::optional<std::filesystem::path>, QWidget* parent)>;

  static constexpr double rowPitch = TakeGridWindow::cardHeight + TakeGridWindow::spacing;  // 436
  static constexpr double padding = 16;
  static constexpr double statusHeight = 40;

  // `filtered` present: filtered mode over exactly those takes, in that order.
  VirtualTakeGrid(StudioModel& studio, std::optional<std::vector<Take>> filtered, CardBuilder card,
                  QWidget* parent = nullptr);
  ~VirtualTakeGrid() override;

  // A new filter result for a grid in filtered mode; only the cells that changed are touched.
  void setFiltered(std::vector<Take> takes);
  bool filteredMode() const { return filtered_.has_value(); }

  // ---- What it shows, for its owner and tests
  const TakeGridWindow& window() const { return window_; }
  std::int64_t firstVisibleRow() const { return firstVisibleRow_; }
  double cardWidth() const { return cardWidth_; }
  // rows × 436 + 16.
  double contentHeight() const;
  std::int64_t total() const;
  // The built cells in position order; a placeholder position has none.
  std::vector<TakeGridCell*> cells() const;
  TakeGridCell* cell(std::int64_t position) const;
  // The slot ids of the window in position order, then how many filler cells end its last row.
  std::vector<std::string> slotIDs() const;
  std::int64_t fillers() const;
  // "Loading take 25…" for a painted placeholder at that position; none for any other.
  std::optional<QString> placeholderText(std::int64_t position) const;
  QLabel* countText() const { return count_; }
  QProgressBar* busyIndicator() const { return busy_; }
  QLabel* errorText() const { return errorText_; }
  QPushButton* retryButton() const { return retry_; }
  // Where position p's cell stands in the viewport.
  QRect cellRect(std::int64_t position) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Source {
    const std::vector<Take>* takes = nullptr;
    std::int64_t offset = 0;
    std::int64_t total = 0;
    const std::map<std::string, std::filesystem::path>* keyframes = nullptr;
  };
  Source source() const;
  // Computes the window for the current size and row, and brings the cells in line with it.
  void relayout();
  void updateSlots();
  void placeCells();
  void updateStatus();
  void updateSelection();
  void updateScrollRange();
  // Scrolls without the move counting as the user's.
  void scrollQuietly(int value);
  void requestWindow();

  StudioModel& studio_;
  std::optional<std::vector<Take>> filtered_;
  CardBuilder card_;
  TakeGridWindow window_;
  bool windowKnown_ = false;
  double cardWidth_ = 0;
  std::int64_t firstVisibleRow_ = 0;
  // The row the scroll bar last reported, so only another row reaching the top counts.
  std::int64_t reportedRow_ = 0;
  bool quiet_ = false;
  bool relaying_ = false;
  std::optional<TakeGridWindow::Range> requested_;
  bool loadPosted_ = false;
  std::map<std::string, QPointer<TakeGridCell>> cells_;
  std::vector<TakeGridSlot> slots_;
  QWidget* status_;
  QLabel* count_;
  QProgressBar* busy_;
  QLabel* errorText_;
  QPushButton* retry_;
};

}  // namespace vb

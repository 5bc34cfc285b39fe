#pragma once
// The take area while a take filter is in force: the take grid over exactly the filter result,
// or, when nothing matches, an empty state at the top of the area that says why (and, for a cast
// filter, offers to clear the filters). Holds no state of its own. Main thread only.
#include <vector>

#include <QWidget>

#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace vb {

class StudioModel;

class FilteredTakeGrid : public QWidget {
  Q_OBJECT
 public:
  FilteredTakeGrid(StudioModel& studio, std::vector<Take> takes, VirtualTakeGrid::CardBuilder card,
                   QWidget* parent = nullptr);

  // The newest filter result; the grid keeps its cards for takes still in it.
  void setTakes(std::vector<Take> takes);
  const std::vector<Take>& takes() const { return takes_; }

  // The grid while takes match; none while the empty state shows.
  VirtualTakeGrid* grid() const { return grid_; }
  // The empty state (both faces), its parts and its one button.
  QWidget* placeholder() const { return placeholder_; }
  QLabel* placeholderTitle() const { return title_; }
  QLabel* placeholderDescription() const { return description_; }
  QPushButton* clearButton() const { return clear_; }

 private:
  void refresh();

  StudioModel& studio_;
  std::vector<Take> takes_;
  VirtualTakeGrid::CardBuilder card_;
  QStackedLayout* faces_;
  VirtualTakeGrid* grid_ = nullptr;
  QWidget* empty_;
  QWidget* placeholder_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* description_;
  QPushButton* clear_;
};

}  // namespace vb

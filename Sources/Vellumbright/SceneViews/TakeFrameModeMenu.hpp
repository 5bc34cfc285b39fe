#pragma once
// A take card's framing menu: its label says how the take is framed and whether it chains; the
// menu sets the take's own mode or its scene's framing.
#include <QToolButton>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class StudioModel;

class TakeFrameModeMenu : public QToolButton {
  Q_OBJECT
 public:
  TakeFrameModeMenu(StudioModel& studio, Take take, QWidget* parent = nullptr);

  void setTake(Take take);

 private:
  void update();
  void fill();

  StudioModel& studio_;
  Take take_;
  QMenu* menu_;
  QString symbol_;
};

}  // namespace vb

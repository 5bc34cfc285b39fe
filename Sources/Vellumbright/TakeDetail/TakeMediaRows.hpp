#pragma once
// The selected take's two player rows in the detail pane: its linked audio clip and its video.
// Both only show the studio model's players and toggle them; starting one pauses the other in
// the model. The audio row follows the model's audio state; the video player's state cannot
// be observed, so the video row reads it again on each `refresh()` (the pane polls it).
#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

namespace vb {

class MainWindowState;
class StudioModel;

class TakeAudioRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* buttonID = "c_7fc65b9f50b1b6f2";
  // `studio` outlives the row.
  explicit TakeAudioRow(StudioModel& studio, QWidget* parent = nullptr);
  // Shows the model's audio state as it is now.
  void refresh();

 private:
  StudioModel& studio_;
  QToolButton* button_;
  QLabel* caption_;
  QProgressBar* loading_;
};

class TakeVideoRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* buttonID = "c_7fc65c9f50b1b8a5";
  // `studio` and `state` outlive the row.
  TakeVideoRow(StudioModel& studio, MainWindowState& state, QWidget* parent = nullptr);
  // Reads the video player again; redraws only when what it shows changed.
  void refresh();

 private:
  StudioModel& studio_;
  MainWindowState& state_;
  QToolButton* button_;
  QLabel* caption_;
  int shown_ = -1;
};

}  // namespace vb

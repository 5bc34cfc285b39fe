#pragma once
// The front of the timeline track's header row: the "Selection (N)" button, which opens the
// selection menu (the window's `selectionMenu()`), and "Render Selected…", which opens the render
// review for the selected takes. Both follow the timeline model and the studio; they keep no state
// of their own. Main thread only.
#include <QWidget>

class QPushButton;
class QToolButton;

namespace vb {

class NativeTimelineView;

class TimelineSelectionActions : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* menuButtonID = "timeline_selection_button";
  static constexpr const char* renderSelectedID = "c_7a43036c96a46e93";

  // `window` outlives the controls (they sit in its track).
  explicit TimelineSelectionActions(NativeTimelineView& window, QWidget* parent = nullptr);

  QToolButton* menuButton() const { return menuButton_; }
  QPushButton* renderSelected() const { return renderSelected_; }
  void refresh();

 private:
  NativeTimelineView& window_;
  QToolButton* menuButton_ = nullptr;
  QPushButton* renderSelected_ = nullptr;
};

}  // namespace vb

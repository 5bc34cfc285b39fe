#pragma once
// The take toolbar's framing menu: the chapter's default keyframe mode and chaining, the mode of
// the selected takes, and scene detection. Its label counts the chapter's scenes.
#include <QToolButton>

namespace vb {

class StudioModel;

class VellumbrightsMenu : public QToolButton {
  Q_OBJECT
 public:
  explicit VellumbrightsMenu(StudioModel& studio, QWidget* parent = nullptr);

 private:
  void update();
  void fill();

  StudioModel& studio_;
  QMenu* menu_;
};

}  // namespace vb

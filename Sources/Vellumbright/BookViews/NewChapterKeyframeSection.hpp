#pragma once
// The "Keyframes" section of the new-chapter sheet: one opening keyframe per take or first and
// last frames, and whether takes chain. Both are remembered settings; the chain toggle only
// applies to first and last frames, but keeps its value while it is off limits.
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;

namespace vb {

class NewChapterForm;

class NewChapterKeyframeSection : public QWidget {
  Q_OBJECT
 public:
  explicit NewChapterKeyframeSection(NewChapterForm& form, QWidget* parent = nullptr);

  QLabel* footer() const { return footer_; }

 private:
  void refresh();

  NewChapterForm& form_;
  bool refreshing_ = false;
  QComboBox* mode_ = nullptr;
  QCheckBox* chain_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace vb

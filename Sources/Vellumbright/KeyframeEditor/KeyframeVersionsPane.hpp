#pragma once
// The left pane of the keyframe window: the version in focus, large, with its Opening, Selected
// and Closing badges; the chaining notice; the Opening/Closing picker of a take framed between
// two keyframes; the empty state of a take without keyframes; and the "Versions" row. It reads
// and writes the window's model and follows its changes. Main thread only.
#include <filesystem>
#include <functional>

#include <QWidget>

class QButtonGroup;
class QLabel;
class QPushButton;

namespace vb {

class KeyframeEditorModel;
class TakeThumbnail;

class KeyframeVersionsPane : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* imageID = "c_64b82d46abcc980d";
  static constexpr const char* slotPickerID = "c_ab48758bb59bdcf2";

  KeyframeVersionsPane(KeyframeEditorModel& model, QWidget* parent = nullptr);

  // Opens a local file with its default application; the desktop's unless a test sets another.
  std::function<void(const std::filesystem::path&)> openFile;

  TakeThumbnail* image() const { return thumbnail_; }
  QLabel* openingBadge() const { return opening_; }
  QLabel* closingBadge() const { return closing_; }
  QWidget* chainFrom() const { return chainFrom_; }
  QLabel* chainFromTitle() const { return chainTitle_; }
  QLabel* chainFromText() const { return chainText_; }
  QLabel* chainInto() const { return chainInto_; }
  QWidget* slotPicker() const { return picker_; }
  QWidget* emptyState() const { return empty_; }

  void refresh();

 private:
  KeyframeEditorModel& model_;
  QWidget* current_ = nullptr;
  QPushButton* imageButton_ = nullptr;
  TakeThumbnail* thumbnail_ = nullptr;
  QLabel* opening_ = nullptr;
  QLabel* closing_ = nullptr;
  QLabel* openingIcon_ = nullptr;
  QLabel* closingIcon_ = nullptr;
  QWidget* chainFrom_ = nullptr;
  TakeThumbnail* chainThumbnail_ = nullptr;
  QLabel* chainTitle_ = nullptr;
  QLabel* chainText_ = nullptr;
  QLabel* chainInto_ = nullptr;
  QWidget* chainIntoRow_ = nullptr;
  QWidget* picker_ = nullptr;
  QPushButton* openingSlot_ = nullptr;
  QPushButton* closingSlot_ = nullptr;
  QWidget* empty_ = nullptr;
};

}  // namespace vb

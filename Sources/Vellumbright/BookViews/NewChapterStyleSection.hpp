#pragma once
// The "Chapter Look & Feel" section of the new-chapter sheet: up to 16 style images, each with a
// thumbnail, a name and a description, added from files or copied from another chapter of the
// book. Rows edit their entry through its id, so a row removed while its field had the focus
// changes nothing afterwards.
//
// Copying from another chapter goes through the chapter style picker, which the sheet provides:
// until it says the picker is there (`setPickerAvailable`), "Add from Another Chapter…" stays
// disabled. Pressing it sets the form's `choosingChapterStyle` and emits
// `anotherChapterRequested()`; the picker takes `form.bookStyles()`, `form.styleFiles()` and
// `form.styleRoom()`, hands its choice to `form.addStyleReferences(...)`, and clears
// `choosingChapterStyle` when it closes.
#include <map>
#include <string>
#include <vector>

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vb {

class NewChapterForm;
class TakeThumbnailDecoder;

class NewChapterStyleSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* noStylesHelp = "No other chapter in this book has style images yet.";
  static constexpr const char* reuseHelp = "Reuse the look of an earlier chapter in this book: pick its style images.";

  // Thumbnails decode through `decoder`, the shared one unless given (tests).
  explicit NewChapterStyleSection(NewChapterForm& form, QWidget* parent = nullptr,
                                  TakeThumbnailDecoder* decoder = nullptr);

  QLabel* footer() const { return footer_; }
  bool pickerAvailable() const { return pickerAvailable_; }
  void setPickerAvailable(bool available);

 signals:
  void anotherChapterRequested();

 private:
  class Row;
  void refresh();

  NewChapterForm& form_;
  TakeThumbnailDecoder* decoder_;
  bool pickerAvailable_ = false;
  QVBoxLayout* rows_ = nullptr;
  std::map<std::string, Row*> shown_;
  std::vector<std::string> order_;
  QPushButton* add_ = nullptr;
  QPushButton* fromChapter_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace vb

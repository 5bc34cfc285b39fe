#pragma once
// The new-chapter sheet: book and chapter names, chapter type, the script models, chapter text,
// the recording drop zone, takes, keyframes and style images, and the footer with Cancel and
// Create Chapter. It shows a `NewChapterForm` and hands every edit to it; the form holds the rules.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "Vellumbright/BookViews/NewChapterForm.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;

namespace vb {

class NewChapterStyleSection;
class RecordingDrop;
class StudioModel;

class NewChapterSheet : public QDialog {
  Q_OBJECT
 public:
  NewChapterSheet(StudioModel& studio, std::optional<std::string> initialBookID,
                  NewChapterForm::DurationProbe probe = {}, QWidget* parent = nullptr);
  ~NewChapterSheet() override;

  NewChapterForm& form() { return *form_; }
  // The look-and-feel section: where the chapter style picker is made available and asked for.
  NewChapterStyleSection& styleSection() { return *styleSection_; }
  // The editor's height limit: about twenty lines of body text, then it scrolls.
  static int chapterTextMaxHeight();

  // Refused while the chapter is being saved.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Escape is the Cancel button's key.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildBookSection();
  QWidget* buildChapterTypeSection();
  QWidget* buildTextSection();
  QWidget* buildAudioSection();
  QWidget* buildFooter();
  void pressCreate();
  void refresh();
  // The chapter style picker over the book's other chapters, as a sheet of this one.
  void showStylePicker();

  StudioModel& studio_;
  NewChapterForm* form_;
  bool appeared_ = false;
  bool refreshing_ = false;
  std::vector<std::pair<std::string, std::string>> shownBooks_;

  QScrollArea* scroll_ = nullptr;
  NewChapterStyleSection* styleSection_ = nullptr;
  QComboBox* bookPicker_ = nullptr;
  QLineEdit* bookTitle_ = nullptr;
  QLineEdit* chapter_ = nullptr;
  QButtonGroup* chapterType_ = nullptr;
  QLabel* chapterTypeCaption_ = nullptr;
  QLabel* textHeader_ = nullptr;
  QPlainTextEdit* textEditor_ = nullptr;
  QWidget* textFileRow_ = nullptr;
  QLabel* textFileName_ = nullptr;
  QLabel* textFileNote_ = nullptr;
  QLabel* counter_ = nullptr;
  QWidget* audioSourceRow_ = nullptr;
  QButtonGroup* audioSource_ = nullptr;
  RecordingDrop* drop_ = nullptr;
  QLabel* audioSymbol_ = nullptr;
  QLabel* audioTitle_ = nullptr;
  QLabel* audioDetail_ = nullptr;
  QPushButton* chooseAudio_ = nullptr;
  QProgressBar* savingIndicator_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* create_ = nullptr;
};

// The drop zone for a recording: a dashed, rounded box that takes dropped local files.
class RecordingDrop : public QWidget {
  Q_OBJECT
 public:
  explicit RecordingDrop(NewChapterForm& form, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  NewChapterForm& form_;
};

}  // namespace vb

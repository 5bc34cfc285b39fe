#pragma once
// The export window's form once a chapter's export choices are loaded: what to export, where
// it goes and how it sounds and looks, the buttons that start, stop and clear, the window's
// messages, and the history section. It keeps nothing of its own: every control shows and
// writes the window's state, and `sync` brings the controls in line after each change.
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vb {

class MovieModeSettings;
class VideoExportView;

class VideoExportForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* modeID = "c_c0df68bfc7cb845e";
  static constexpr const char* scopeID = "c_d8fa1b3c781213d3";
  static constexpr const char* chooseFolderID = "c_7e4e61c18e178db1";
  static constexpr const char* filenameID = "c_86688ed433551b7a";
  static constexpr const char* audioSourceID = "c_bf923aac45607090";
  static constexpr const char* equalizeID = "c_72513d97f7e6b157";
  static constexpr const char* aspectID = "c_d818db94ca9ec9e7";
  static constexpr const char* clearHistoryID = "c_aa51859a66d35948";
  static constexpr const char* stopExportID = "c_45650d8df907beef";
  static constexpr const char* startExportID = "c_a651e361dfa8feb0";

  // `window` owns the form and outlives it.
  explicit VideoExportForm(VideoExportView& window, QWidget* parent = nullptr);

  void sync();
  // Presses the start button when it can be pressed (the window's Return key).
  void pressStart();

  MovieModeSettings* movieSettings() const { return movie_; }
  QPushButton* startButton() const { return start_; }

 private:
  VideoExportView& window_;
  QLabel* title_;
  QWidget* settings_;
  QComboBox* mode_;
  MovieModeSettings* movie_;
  QComboBox* scope_;
  QGroupBox* chapters_;
  QLabel* folder_;
  QPushButton* choose_;
  QLineEdit* filename_;
  QComboBox* audioSource_;
  QCheckBox* equalize_;
  QComboBox* aspect_;
  QPushButton* clear_;
  QPushButton* stop_;
  QPushButton* start_;
  QLabel* error_;
  QLabel* notice_;
};

}  // namespace vb

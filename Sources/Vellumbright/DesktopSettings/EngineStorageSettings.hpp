#pragma once
// The settings window's "Engine & Storage" tab: the local library, the name of the library the
// next engine start opens, and the media folder with its move. The media folder is shown here
// but written only by the studio model. Main thread only.
#include <optional>
#include <string>

#include <QWidget>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vb {

class StudioModel;
class WindowRegistry;

class EngineStorageSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* view = "desktop_settings";
  static constexpr const char* databaseID = "c_9f28ee22705d9c07";
  static constexpr const char* changeFolderID = "c_dd0fe5322ad3eb37";

  // `studio` and `windows` outlive the tab.
  EngineStorageSettings(StudioModel& studio, WindowRegistry& windows, QWidget* parent = nullptr);

 private:
  void update();

  StudioModel& studio_;
  QGroupBox* engine_;
  QLineEdit* database_;
  QLabel* path_;
  QPushButton* change_;
  QWidget* progress_;
  QLabel* error_;
  std::optional<std::string> shownError_;
};

}  // namespace vb

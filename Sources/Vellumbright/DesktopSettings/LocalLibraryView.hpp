#pragma once
// The "Local Library" window: where the library file lies, Start Engine on it, and the one-time
// import of a library that the earlier MongoDB-based Mac version kept into an empty one. The
// window keeps no engine state: its buttons follow the studio model. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include <QCoro/QCoroTask>
#include <QWidget>

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace vb {

class StudioModel;
class WindowRegistry;

class LocalLibraryView : public QWidget {
  Q_OBJECT
 public:
  // Copies the earlier library at the address into the open one; the number of chapters.
  using Importer = std::function<QCoro::Task<std::int64_t>(std::string uri)>;

  static constexpr const char* view = "local_library_view";
  static constexpr const char* startID = "c_e5d467b06457be5b";
  static constexpr const char* addressID = "c_9bd96d2c264faf83";
  static constexpr const char* importID = "c_306ee7fe5ed51207";
  static constexpr const char* defaultAddress = "mongodb://127.0.0.1:27017";
  // Where an address kept from before may be: the keyring account, else this setting.
  static constexpr const char* addressAccount = "mongodb";
  static constexpr const char* addressKey = "desktop.mongoURI";

  // `studio` and `windows` outlive the view.
  LocalLibraryView(StudioModel& studio, WindowRegistry& windows, QWidget* parent = nullptr);

  const std::string& legacyURI() const { return legacyURI_; }
  const std::string& message() const { return message_; }
  bool importing() const { return importing_; }
  // The library file the engine opens: the media folder, "Library", the name, ".sqlite3".
  std::string libraryFile() const;

  // Replaces the import; the default is the studio model's.
  void setImporter(Importer importer);

  // The line an import failure shows: the failure's own sentence without its final full stop.
  static std::string failureLine(const std::string& failure);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void lookUpAddress();
  void update();
  void setMessage(std::string message);
  QCoro::Task<> runImport();

  StudioModel& studio_;
  WindowRegistry& windows_;
  Importer importer_;
  std::string legacyURI_ = defaultAddress;
  std::string message_;
  bool importing_ = false;

  QLabel* path_;
  QPushButton* start_;
  QLineEdit* address_;
  QPushButton* import_;
  QProgressBar* progress_;
  QLabel* messageLine_;
};

}  // namespace vb

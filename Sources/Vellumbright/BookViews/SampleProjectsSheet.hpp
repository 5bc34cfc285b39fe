#pragma once
// The sample projects sheet: the catalogue's samples, each with Download & Import and Download
// ZIP. One install starts the engine when needed and waits for it, streams the archive over
// https into a fresh temporary folder, hands it to the studio's chapter import and closes the
// sheet, leaving the guided tour asked for when the switch is on. While an install runs the
// sheet refuses Escape and its close button; closing it any other way cancels the install.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QCoro/QCoroTask>

#include "Vellumbright/BookViews/SampleChapter.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace vb {

class StudioModel;
class TaskControl;

class SampleProjectsSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* browsedKey = "desktop.samples.browsed";
  static constexpr const char* onboardingOfferedKey = "desktop.samples.onboardingOffered";
  static constexpr int engineAttempts = 240;
  static constexpr double engineAttemptSeconds = 0.25;

  // `startEngine` starts the studio's engine on the configured library; without one the sheet
  // cannot import while the engine is stopped. `samples` defaults to the catalogue.
  SampleProjectsSheet(StudioModel& studio, std::function<void()> startEngine, QWidget* parent = nullptr,
                      std::optional<std::vector<SampleChapter>> samples = std::nullopt);
  ~SampleProjectsSheet() override;

  const std::vector<SampleChapter>& samples() const { return samples_; }
  const std::string& status() const { return status_; }
  double progress() const { return progress_; }
  bool importing() const { return importing_; }
  bool taskRunning() const { return task_ != nullptr; }
  const std::optional<std::string>& error() const { return error_; }
  bool tourAfterImport() const { return tourAfterImport_; }

  // Cancels the running install, if any; the import itself is never interrupted.
  void cancelTask();

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Transfer;

  void install(const SampleChapter& sample);
  QCoro::Task<> runInstall(SampleChapter sample, std::shared_ptr<TaskControl> control);
  void heard(std::int64_t received, std::int64_t total);
  void refresh();

  StudioModel& studio_;
  std::function<void()> startEngine_;
  std::vector<SampleChapter> samples_;

  std::shared_ptr<TaskControl> task_;
  std::shared_ptr<Transfer> transfer_;
  std::string status_ = "Choose a chapter to explore.";
  double progress_ = 0;
  bool importing_ = false;
  bool tourAfterImport_ = true;
  std::optional<std::string> error_;

  std::vector<QPushButton*> installButtons_;
  std::vector<QPushButton*> zipLinks_;
  QPushButton* startEngineButton_ = nullptr;
  QLabel* engineNote_ = nullptr;
  QCheckBox* tourSwitch_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QPushButton* cancelDownload_ = nullptr;
  QPushButton* done_ = nullptr;
};

}  // namespace vb

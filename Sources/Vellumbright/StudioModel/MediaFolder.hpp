#pragma once
// The settings-side operations of the studio: moving the media library to another folder (a
// verified copy; the old files stay where they were), importing the library the earlier
// MongoDB-based version kept, and installing Demucs, the local separation tool. Main thread
// only. `settingsSideChanged()` announces every change of `relocatingMedia`, `demucsInstall`,
// `demucsInstallResult` and `presentingDemucsSetup`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"

namespace vb {

class StudioModel;

class MediaFolder : public QObject {
  Q_OBJECT
 public:
  struct Outcome {
    std::string message;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
  };
  // Called on the installing thread with each progress line.
  using InstallProgress = std::function<void(const std::string& line)>;
  // Installs the tool; throws platform::TaskCancelled once `stop` is requested, a NativeFailure
  // with a finished sentence on failure.
  using Installer = std::function<void(const InstallProgress& progress, std::stop_token stop)>;

  static constexpr const char* folderPanelID = "c_8e3523a3dfe69993";

  // `studio` owns this controller and outlives it.
  MediaFolder(StudioModel& studio, FilePanels panels = FilePanels());
  ~MediaFolder() override;

  // Asks for an empty folder and copies the media library there; the outcome goes to
  // `mediaDirectory`, `error` and the activity list. Nothing while a library is open.
  void chooseMediaDirectory();

  // Copies the earlier library at `uri` into the open, empty one; the number of records copied.
  QCoro::Task<std::int64_t> importPreviousMacLibrary(std::string uri);

  // Starts installing Demucs; nothing while an installation runs.
  void installDemucs();
  // Asks the running installation to stop; it ends as stopped.
  void stopInstall();
  bool installing() const { return installStop_ != nullptr; }
  const std::optional<std::string>& demucsInstall() const { return demucsInstall_; }
  const std::optional<Outcome>& demucsInstallResult() const { return demucsInstallResult_; }
  bool presentingDemucsSetup() const { return presentingDemucsSetup_; }
  void setPresentingDemucsSetup(bool presenting);
  // Whether the setup sheet was already offered since launch; never announced.
  bool demucsOfferedThisLaunch = false;

  // Replaces the installer; the default is the real one, into Vellumbright's tools folder.
  void setInstaller(Installer installer);
  // Stops a running installation; the model calls it before it waits for its worker threads.
  void shutDown();

 signals:
  void settingsSideChanged();

 private:
  QCoro::Task<> choose();
  QCoro::Task<> runInstall(std::shared_ptr<std::stop_source> stop);
  void setDemucsInstall(std::optional<std::string> line);

  StudioModel& studio_;
  FilePanels panels_;
  Installer installer_;
  std::optional<std::string> demucsInstall_;
  std::optional<Outcome> demucsInstallResult_;
  bool presentingDemucsSetup_ = false;
  std::shared_ptr<std::stop_source> installStop_;
};

}  // namespace vb

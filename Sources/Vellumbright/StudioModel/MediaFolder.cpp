/*
 * Copies the media library to another folder, imports an earlier library, and installs the vocal
 * removal tool. All three do their slow part on the long-job pool and apply the outcome after
 * `co_await`, once `self` shows that this object still exists. The copy is guarded by
 * `relocatingMedia`, the import by the working flag, and the installation by `installStop_`, which
 * is set from its start until its outcome is stored.
 */
#include "Vellumbright/StudioModel/MediaFolder.hpp"

#include <filesystem>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/Wait.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Archives/LibraryRelocation.hpp"
#include "VellumbrightCore/Archives/PreviousLibraryImport.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;

const char* const installedLine = "Demucs installed. Vocal removal is ready.";
const char* const stoppedLine = "Installation stopped. Install it any time in Settings \u2192 Vocal Removal.";
const char* const failedPrefix = "Demucs installation failed: ";

std::int64_t importNow(NativeEngine& engine, const std::string& uri) { return importPreviousMacLibrary(engine, uri); }

// How an installation on its worker thread ended.
struct InstallEnd {
  bool cancelled = false;
  std::optional<std::string> failure;
};

}  // namespace

MediaFolder::MediaFolder(StudioModel& studio, FilePanels panels) : studio_(studio), panels_(std::move(panels)) {
  installer_ = [](const InstallProgress& progress, std::stop_token stop) {
    NativeVocalSeparation::install(progress, stop);
  };
}

// Asks a running installation to stop but does not wait for it. The worker holds its own copies of
// the installer, the progress function and the stop source, so it can outlast this object.
MediaFolder::~MediaFolder() { shutDown(); }

void MediaFolder::shutDown() {
  if (installStop_) installStop_->request_stop();
}

// Affects the next installation; one already running keeps the copy it was started with.
void MediaFolder::setInstaller(Installer installer) { installer_ = std::move(installer); }

void MediaFolder::setPresentingDemucsSetup(bool presenting) {
  if (presentingDemucsSetup_ == presenting) return;
  presentingDemucsSetup_ = presenting;
  emit settingsSideChanged();
}

void MediaFolder::setDemucsInstall(std::optional<std::string> line) {
  if (demucsInstall_ == line) return;
  demucsInstall_ = std::move(line);
  emit settingsSideChanged();
}

// ---- The media library's folder

void MediaFolder::chooseMediaDirectory() {
  // The library moves only while none is open.
  if (studio_.isRunning() || studio_.relocatingMedia()) return;
  const std::string current = studio_.mediaDirectory();
  // The default folder may be absent; any other missing folder is taken for a drive that is not
  // connected.
  if (current != studio_.session().environment().defaultMediaDirectory()) {
    std::error_code ec;
    // With an error code `exists` does not throw; a path that can't be examined counts as missing.
    if (!fs::exists(current, ec)) {
      studio_.setError(std::string("Reconnect the current media drive before copying the library."));
      return;
    }
  }
  choose();
}

QCoro::Task<> MediaFolder::choose() {
  QPointer<MediaFolder> self(this);
  FilePanel panel;
  panel.kind = FilePanel::Kind::folder;
  panel.title = "Choose an empty media library folder";
  panel.controlID = folderPanelID;
  auto asking = panels_.ask(panel);
  const auto chosen = co_await asking;
  if (!self || !chosen) co_return;
  // The panel is modal, but an engine may have started from another window while it was open.
  if (studio_.isRunning() || studio_.relocatingMedia()) co_return;
  const fs::path source = studio_.mediaDirectory();
  std::error_code ec;
  // Symbolic links are resolved first, so the overlap check and the stored path see the real folder.
  fs::path target = fs::canonical(*chosen, ec);
  // Resolving fails for a path that does not exist, for example; the chosen path is then used as
  // it stands.
  if (ec) target = *chosen;
  studio_.setRelocatingMedia(true);
  emit settingsSideChanged();
  studio_.setError(std::nullopt);
  // The paths are captured by value and exceptions become text, so the worker needs nothing from
  // this object.
  auto copying = QtConcurrent::run(studio_.pools().longJobs, [source, target]() -> std::optional<std::string> {
    try {
      NativeLibrary::relocate(source, target);
      return std::nullopt;
    } catch (const NativeFailure& failure) {
      return failure.message;
    } catch (const std::exception& failure) {
      return std::string(failure.what());
    }
  });
  const std::optional<std::string> failure = co_await copying;
  if (!self) co_return;
  if (failure) {
    studio_.setError(*failure);
  } else {
    // Set after a successful copy alone, so a failure leaves the studio on the old folder.
    // Normalizing matters for an unresolved path: "/mnt/a/../b" becomes "/mnt/b".
    studio_.setMediaDirectory(target.lexically_normal().string());
    studio_.record("Media library copied and verified. Original files were retained at " + source.string() + ".");
  }
  studio_.setRelocatingMedia(false);
  emit settingsSideChanged();
}

// ---- The earlier library

QCoro::Task<std::int64_t> MediaFolder::importPreviousMacLibrary(std::string uri) {
  const auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) throw NativeFailure("Start the SQLite engine first.");
  if (studio_.busy()) throw NativeFailure("Wait for current operations to finish before importing.");
  studio_.setWorking(true);
  QPointer<MediaFolder> self(this);
  auto imported = co_await awaitEngine(this, studio_.pools().longJobs, engine, &importNow, uri);
  // The working flag can't be lowered here, as the studio is reached through this object.
  if (imported.dropped || !self) throw NativeFailure("The studio closed before the operation finished.");
  // Cleared on both outcomes; what the import means for the window is the caller's to decide.
  studio_.setWorking(false);
  if (!imported.ok()) {
    throw NativeFailure(imported.failure ? imported.failure->message : std::string("The engine operation failed."));
  }
  co_return *imported.value;
}

// ---- The separation tool

void MediaFolder::installDemucs() {
  // A set `installStop_` means that an installation is running, so a second call does nothing.
  if (installStop_) return;
  installStop_ = std::make_shared<std::stop_source>();
  // Assigned directly, so that the new line and the cleared result go out with one signal.
  demucsInstall_ = "Preparing\u2026";
  demucsInstallResult_.reset();
  emit settingsSideChanged();
  studio_.record("Installing Demucs for vocal removal\u2026");
  runInstall(installStop_);
}

void MediaFolder::stopInstall() {
  // The pointer stays set until `runInstall` sees the worker end, so no new installation can start
  // while the old one is winding down.
  if (installStop_) installStop_->request_stop();
}

QCoro::Task<> MediaFolder::runInstall(std::shared_ptr<std::stop_source> stop) {
  QPointer<MediaFolder> self(this);
  // Each line is stored on the main thread in the order reported, all before the outcome, which
  // is posted after them to the same thread.
  InstallProgress progress = [self](const std::string& line) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, line] {
          // Runs on the main thread. Lines that arrive after a stop request are dropped.
          if (self && self->installStop_ && !self->installStop_->stop_requested()) self->setDemucsInstall(line);
        },
        Qt::QueuedConnection);
  };
  // All exceptions are caught in the worker and sorted into `InstallEnd`: a cancellation is kept
  // apart from a failure.
  auto installing = QtConcurrent::run(studio_.pools().longJobs, [installer = installer_, progress, stop] {
    InstallEnd end;
    try {
      installer(progress, stop->get_token());
    } catch (const platform::TaskCancelled&) {
      end.cancelled = true;
    } catch (const NativeFailure& failure) {
      end.failure = failure.message;
    } catch (const std::exception& failure) {
      end.failure = std::string(failure.what());
    } catch (...) {
      end.failure = std::string("The installation failed.");
    }
    return end;
  });
  const InstallEnd end = co_await installing;
  if (!self) co_return;
  if (end.cancelled) {
    // The flag is true for a stop as well as for a failure, but a stop is not recorded.
    demucsInstallResult_ = Outcome{stoppedLine, true};
  } else if (end.failure) {
    demucsInstallResult_ = Outcome{*end.failure, true};
    // The installer's own sentences already say that the installation failed.
    const std::string line =
        end.failure->rfind(failedPrefix, 0) == 0 ? *end.failure : std::string(failedPrefix) + *end.failure;
    // "Disk full" is recorded as "Demucs installation failed: Disk full", while a text that
    // already starts with the prefix is kept unchanged. The stored result has the text without an
    // added prefix.
    studio_.record(line);
  } else {
    demucsInstallResult_ = Outcome{installedLine, false};
    studio_.record(installedLine);
  }
  // Both are cleared before the signal, so its receivers find the result in place and a new
  // installation possible.
  demucsInstall_.reset();
  installStop_.reset();
  emit settingsSideChanged();
}

}  // namespace vb

/*
 * Answers quit requests and carries them out, waiting for a running engine to stop first. Requests
 * from signals and from the interface meet in requestQuit(), which ends the app at once only when
 * applicationShouldTerminate() says so. Otherwise the request is refused with an alert, or
 * quitWatch() takes over and calls terminate itself. The flags showingQuitAlert and
 * terminationPending keep repeated requests from opening a second alert or starting a second
 * watch.
 */
#include "Vellumbright/App/AppDelegate.hpp"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
  terminate = [] {
    EngineLog::drain();
    // The quit is decided: leave the event loop now. quit() would ask every window to close
    // again, and the main window turns a close into a quit request, refused while one is pending.
    QCoreApplication::exit(0);
  };
}

void AppDelegate::applicationDidFinishLaunching() {
  VellumbrightAnalytics::start();
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    for (auto* window : app->topLevelWidgets()) {
      if (window->isVisible()) window->activateWindow();
    }
  }
  VellumbrightAnalytics::requestConsentIfNeeded();
}

AppDelegate::Reply AppDelegate::applicationShouldTerminate() {
  if (showingQuitAlert) return Reply::cancel;
  if (terminationPending) return Reply::later;
  if (!studio) return Reply::terminateNow;
  // Refusing comes before stopping: while an operation runs, the engine is left alone and the user
  // has to ask again later.
  if (studio->busy() || studio->relocatingMedia()) {
    showingQuitAlert = true;
    // Shown without a nested event loop: the answer arrives through `finished`.
    auto* alert = new QMessageBox(QMessageBox::Warning, "Vellumbright", "An operation is still running",
                                  QMessageBox::Ok, alertParent.data());
    alert->setInformativeText("Wait for the current media or server operation to finish before quitting.");
    alert->setObjectName("c_96a00279bedea4a8");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::ApplicationModal);
    QPointer<AppDelegate> self(this);
    connect(alert, &QMessageBox::finished, this, [self](int result) {
      if (!self) return;
      VellumbrightAnalytics::record("respond_to_native_dialog", "app_delegate", "c_96a00279bedea4a8", "native_dialog",
                                    std::string(result == QMessageBox::Ok || result == 1 ? "confirm" : "cancel"));
      // Until this is cleared, further quit requests are refused without another alert.
      self->showingQuitAlert = false;
    });
    quitAlert_ = alert;
    alert->open();
    return Reply::cancel;
  }
  if (studio->isRunning()) {
    // Set before stop(), so a request that arrives during the stop gets Reply::later instead of
    // starting over.
    terminationPending = true;
    studio->session().stop();
    // Runs at once up to its first wait. If stop() has already ended the engine, terminate is
    // called before Reply::later is returned.
    quitWatch(studio);
    return Reply::later;
  }
  return Reply::terminateNow;
}

void AppDelegate::requestQuit() {
  if (applicationShouldTerminate() == Reply::terminateNow && terminate) terminate();
}

QCoro::Task<> AppDelegate::quitWatch(QPointer<StudioModel> model) {
  QPointer<AppDelegate> self(this);
  // Fetched before the first wait, because the model may be destroyed during any of them.
  auto timers = model->sharedTimers();
  const double limit = timers->now() + 8.0;
  // A destroyed model counts as stopped. Otherwise the state is polled every 0.1 seconds until the
  // 8 second limit, after which the app quits anyway.
  const auto clean = [&] { return !model || !model->isRunning(); };
  while (!clean() && timers->now() < limit) {
    auto waiting = timers->sleep(0.1, nullptr);
    co_await waiting;
  }
  if (model && model->isRunning()) EngineLog::write(quitWatchLine);
  if (self && self->terminate) self->terminate();
}

namespace {

int quitPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, so it just writes a byte. The
// notifier reads it on the main thread and makes the quit request there.
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

}  // namespace

void installQuitSignals(AppDelegate& delegate) {
  // A second call reuses the existing pair. The handlers are installed last, once the sockets and
  // the notifier exist.
  if (quitPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &delegate);
  QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
    char byte = 0;
    [[maybe_unused]] auto got = ::read(quitPipe[0], &byte, 1);
    delegate.requestQuit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by these signals are restarted where possible instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace vb

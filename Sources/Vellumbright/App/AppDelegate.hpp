#pragma once
// Decides whether and when the app may quit: File ▸ Quit, closing the last main window and
// SIGTERM/SIGINT all come here. Main thread only.
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <QMessageBox>
class QWidget;

namespace vb {

class StudioModel;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  enum class Reply { terminateNow, cancel, later };

  explicit AppDelegate(QObject* parent = nullptr);

  // Set by the main window when it is first shown.
  QPointer<StudioModel> studio;
  bool showingQuitAlert = false;
  bool terminationPending = false;
  // Ends the process; the default drains the engine log and leaves the event loop with status 0.
  std::function<void()> terminate;
  // The window the refusal alert is shown over.
  QPointer<QWidget> alertParent;

  void applicationDidFinishLaunching();
  Reply applicationShouldTerminate();
  // A quit request: asks the decision and terminates at once when it says so.
  void requestQuit();
  // The refusal alert while it is on screen.
  QMessageBox* quitAlert() const { return quitAlert_; }

  static constexpr const char* quitWatchLine =
      "Quit after 8 seconds without a clean engine stop; queued renders resume on relaunch.";

 private:
  QCoro::Task<> quitWatch(QPointer<StudioModel> studio);
  QPointer<QMessageBox> quitAlert_;
};

// Turns SIGTERM and SIGINT into quit requests on the main thread.
void installQuitSignals(AppDelegate& delegate);

}  // namespace vb

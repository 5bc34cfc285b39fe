#pragma once
// Tells the windows when the user is kept waiting by a busy engine. It notes the time of the
// user's last input anywhere in the app and probes the engine about twice a second with a call
// that does no work: when a probe has not come back 0.8 s after it was sent while the last input
// is less than 4 s old, `waiting` rises; it falls the moment the probe comes back. Times are read
// on the session's monotonic clock, which keeps counting while the computer sleeps, so a step of
// the wall clock neither raises nor hides the busy card. Main thread only.
#include <memory>

#include <QObject>
#include <QCoro/QCoroTask>

class QThreadPool;

namespace vb {

class NativeEngine;
class SessionTimers;
class TaskControl;

class EngineWait : public QObject {
  Q_OBJECT
 public:
  // How long a probe may take before a working user is told, how recent their input must be,
  // and the pause between probes; seconds.
  static constexpr double probeGrace = 0.8;
  static constexpr double inputWindow = 4.0;
  static constexpr double probePause = 0.5;

  // Probes run on `probes` (the short-call pool); waits on `timers`.
  EngineWait(std::shared_ptr<SessionTimers> timers, QThreadPool* probes, QObject* parent = nullptr);
  ~EngineWait() override;

  // The engine to probe; none while no library is open. A change takes effect at the next probe:
  // one already sent still finishes on the engine it was sent to.
  const std::shared_ptr<NativeEngine>& engine() const { return engine_; }
  void setEngine(std::shared_ptr<NativeEngine> engine) { engine_ = std::move(engine); }

  // waitingChanged() on every change.
  bool waiting() const { return waiting_; }
  // When the last counted input came, on the timers' clock; minus infinity before the first.
  double lastInput() const { return lastInput_; }
  // The application event filter, once started.
  const QObject* monitor() const;
  bool started() const { return task_ != nullptr; }
  // A probe has been sent and not come back yet (one at most).
  bool probing() const { return probing_; }

  // Installs the input hook and starts the probing loop; a second call does nothing.
  void start();

 signals:
  void waitingChanged(bool waiting);

 private:
  class InputHook;
  QCoro::Task<> probeLoop(std::shared_ptr<TaskControl> control);
  QCoro::Task<> watch(std::shared_ptr<TaskControl> control);
  void setWaiting(bool waiting);
  void noteInput();

  std::shared_ptr<SessionTimers> timers_;
  QThreadPool* probes_;
  std::shared_ptr<NativeEngine> engine_;
  bool waiting_ = false;
  bool probing_ = false;
  double lastInput_;
  InputHook* monitor_ = nullptr;
  std::shared_ptr<TaskControl> task_;
};

}  // namespace vb

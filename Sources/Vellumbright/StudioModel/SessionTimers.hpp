#pragma once
// Time for the studio session's loops: a monotonic clock and cancellable sleeps. The app uses
// the real ones; tests hand the model a manual clock so the lease wait, the heartbeat and the
// quit watch run without waiting.
#include <memory>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

namespace vb {

// The handle of one running loop: cancelling it wakes the loop's sleep at once.
class TaskControl : public QObject {
  Q_OBJECT
 public:
  bool isCancelled() const { return cancelled_; }
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    emit cancelled();
  }
 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

class SessionTimers {
 public:
  virtual ~SessionTimers() = default;
  // Seconds on a monotonic clock.
  virtual double now() = 0;
  // Sleeps `seconds` on the monotonic clock; false when `control` was cancelled meanwhile (or
  // before). Without a control the sleep cannot be cancelled.
  virtual QCoro::Task<bool> sleep(double seconds, std::shared_ptr<TaskControl> control) = 0;
};

// CLOCK_BOOTTIME and Qt's precise timers; `scale` shortens every sleep (1 in the app).
class RealSessionTimers : public SessionTimers {
 public:
  explicit RealSessionTimers(double scale = 1.0) : scale_(scale) {}
  double now() override;
  QCoro::Task<bool> sleep(double seconds, std::shared_ptr<TaskControl> control) override;

 private:
  double scale_;
};

// A clock that moves only when told. Sleepers wake when `advance` passes their deadline; with
// `autoAdvance` every sleep moves the clock by its own length and wakes on the next turn of the
// event loop.
class ManualSessionTimers : public SessionTimers {
 public:
  double now() override { return now_; }
  QCoro::Task<bool> sleep(double seconds, std::shared_ptr<TaskControl> control) override;
  void advance(double seconds);
  // Number of sleeps waiting for the clock.
  int sleepers() const;
  bool autoAdvance = false;

 private:
  struct Sleeper;
  double now_ = 1000.0;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vb

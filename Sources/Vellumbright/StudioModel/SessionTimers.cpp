/*
 * Puts both kinds of session sleep on single-shot timers, so a waiting coroutine resumes from the
 * event loop whether its time ran out or its control was cancelled. The real clock passes a scaled
 * delay to a shared wait helper, while the manual clock parks sleepers in a list until `advance`
 * reaches their deadlines. Both read the result from the control after waking, so a cancel that
 * lands just before the coroutine resumes still gives false.
 */
#include "Vellumbright/StudioModel/SessionTimers.hpp"

#include <algorithm>
#include <cmath>

#include <QCoro/QCoroSignal>
#include <QTimer>

#include "Platform/Clock.hpp"

namespace vb {
namespace {

QCoro::Task<bool> waitFor(int milliseconds, std::shared_ptr<TaskControl> control) {
  if (control && control->isCancelled()) co_return false;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QMetaObject::Connection stop;
  if (control) {
    stop = QObject::connect(control.get(), &TaskControl::cancelled, &timer, [&timer] {
      // Stopping alone would leave the coroutine suspended for good, because only a timeout
      // resumes it.
      timer.stop();
      // Wake the sleeper now, through the same signal it awaits.
      timer.setInterval(0);
      timer.start();
    });
  }
  timer.start(std::max(0, milliseconds));
  co_await qCoro(&timer, &QTimer::timeout);
  QObject::disconnect(stop);
  co_return !(control && control->isCancelled());
}

}  // namespace

double RealSessionTimers::now() { return platform::Clock::uptime(); }

QCoro::Task<bool> RealSessionTimers::sleep(double seconds, std::shared_ptr<TaskControl> control) {
  // With a scale of 0.1, a sleep of 0.25 seconds becomes 25 milliseconds.
  auto waiting = waitFor(static_cast<int>(std::lround(seconds * scale_ * 1000.0)), std::move(control));
  co_return co_await waiting;
}

struct ManualSessionTimers::Sleeper {
  double deadline = 0;
  // Started with no delay to wake the sleeper on the next turn of the event loop.
  QTimer bell;
  // Keeps a cancel that follows `advance` from ringing the bell twice.
  bool rung = false;
  Sleeper() { bell.setSingleShot(true); }
  void wake() {
    if (rung) return;
    rung = true;
    bell.start(0);
  }
};

QCoro::Task<bool> ManualSessionTimers::sleep(double seconds, std::shared_ptr<TaskControl> control) {
  if (control && control->isCancelled()) co_return false;
  if (autoAdvance) {
    // The jump does not wake sleepers that are already parked.
    now_ += seconds;
    auto waiting = waitFor(0, std::move(control));
    co_return co_await waiting;
  }
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->deadline = now_ + seconds;
  sleepers_.push_back(sleeper);
  QMetaObject::Connection stop;
  if (control) {
    stop = QObject::connect(control.get(), &TaskControl::cancelled, &sleeper->bell,
                            [s = sleeper.get()] { s->wake(); });
  }
  co_await qCoro(&sleeper->bell, &QTimer::timeout);
  QObject::disconnect(stop);
  std::erase(sleepers_, sleeper);
  co_return !(control && control->isCancelled());
}

void ManualSessionTimers::advance(double seconds) {
  now_ += seconds;
  auto due = sleepers_;
  for (auto& sleeper : due) {
    // The tolerance absorbs rounding when many small steps add up to the deadline.
    if (sleeper->deadline <= now_ + 1e-9) {
      sleeper->wake();
    }
  }
}

int ManualSessionTimers::sleepers() const { return static_cast<int>(sleepers_.size()); }

}  // namespace vb

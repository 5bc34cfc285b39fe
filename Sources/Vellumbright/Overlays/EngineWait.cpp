#include "Vellumbright/Overlays/EngineWait.hpp"

#include <limits>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "VellumbrightCore/Library/NativeEnginePing.hpp"

namespace vb {

namespace {

// Presses of the keys that only change the others do not show that the user is working.
bool modifierOnly(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
      return true;
    default:
      return false;
  }
}

// Left and right clicks, key presses and the wheel; never releases or moves.
bool countsAsInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto button = static_cast<const QMouseEvent&>(event).button();
      return button == Qt::LeftButton || button == Qt::RightButton;
    }
    case QEvent::KeyPress:
      return !modifierOnly(static_cast<const QKeyEvent&>(event).key());
    case QEvent::Wheel:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Sees every event the app delivers on the main thread and always passes it on.
class EngineWait::InputHook : public QObject {
 public:
  explicit InputHook(EngineWait* wait) : QObject(wait), wait_(wait) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (wait_ && event && countsAsInput(*event)) wait_->noteInput();
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<EngineWait> wait_;
};

EngineWait::EngineWait(std::shared_ptr<SessionTimers> timers, QThreadPool* probes, QObject* parent)
    : QObject(parent),
      timers_(std::move(timers)),
      probes_(probes),
      lastInput_(-std::numeric_limits<double>::infinity()) {}

EngineWait::~EngineWait() {
  // The loop finds the tracker gone at its next pass; waking it now lets it end at once.
  if (task_) task_->cancel();
}

void EngineWait::start() {
  if (task_) return;
  monitor_ = new InputHook(this);
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(monitor_);
  task_ = std::make_shared<TaskControl>();
  probeLoop(task_);
}

const QObject* EngineWait::monitor() const { return monitor_; }

void EngineWait::noteInput() { lastInput_ = timers_->now(); }

void EngineWait::setWaiting(bool waiting) {
  if (waiting_ == waiting) return;
  waiting_ = waiting;
  emit waitingChanged(waiting_);
}

QCoro::Task<> EngineWait::watch(std::shared_ptr<TaskControl> control) {
  QPointer<EngineWait> self(this);
  auto timers = timers_;
  auto sleeping = timers->sleep(probeGrace, control);
  co_await std::move(sleeping);
  // It tests once: input that comes later in the same probe does not raise the card.
  if (!self || control->isCancelled()) co_return;
  if (timers->now() - self->lastInput_ < inputWindow) self->setWaiting(true);
}

QCoro::Task<> EngineWait::probeLoop(std::shared_ptr<TaskControl> control) {
  QPointer<EngineWait> self(this);
  auto timers = timers_;
  for (;;) {
    if (!self || control->isCancelled()) co_return;
    if (std::shared_ptr<NativeEngine> engine = self->engine_) {
      auto watchdog = std::make_shared<TaskControl>();
      watch(watchdog);
      probing_ = true;
      auto probing = awaitEngine(this, probes_, engine, &vb::ping);
      auto probed = co_await std::move(probing);
      watchdog->cancel();
      if (probed.dropped || !self) co_return;
      self->probing_ = false;
      // Whatever the probe met, the engine has answered.
      self->setWaiting(false);
    }
    auto sleeping = timers->sleep(probePause, control);
    co_await std::move(sleeping);
  }
}

}  // namespace vb

#include "Vellumbright/Shared/KeysChanged.hpp"

#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace vb {

struct KeysChanged::Relay {
  std::mutex mutex;
  KeysChanged* target = nullptr;
};

void KeysChanged::post() { platform::NotificationCenter::defaultCenter().post({name, ""}); }

KeysChanged::KeysChanged(QObject* parent) : QObject(parent), relay_(std::make_shared<Relay>()) {
  relay_->target = this;
  observer_ = platform::NotificationCenter::defaultCenter().observe(name, [relay = relay_](const platform::Notification&) {
    std::unique_lock lock(relay->mutex);
    KeysChanged* target = relay->target;
    if (!target) return;
    if (QThread::currentThread() == target->thread()) {
      // Posted where the receiver lives: it learns of the change before the poster goes on.
      lock.unlock();
      emit target->changed();
      return;
    }
    QMetaObject::invokeMethod(
        target,
        [relay] {
          KeysChanged* still = nullptr;
          {
            std::lock_guard again(relay->mutex);
            still = relay->target;
          }
          if (still) emit still->changed();
        },
        Qt::QueuedConnection);
  });
}

KeysChanged::~KeysChanged() {
  observer_.reset();
  std::lock_guard lock(relay_->mutex);
  relay_->target = nullptr;
}

}  // namespace vb

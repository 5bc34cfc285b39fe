#pragma once
// The notice that a saved key was added or removed. Whatever saves or removes a key posts it;
// every view that shows whether a key is saved listens, so it follows at once. The notice goes
// out on the default notification centre; a receiver gets it on the main thread, and not after
// it is gone.
#include <memory>

#include <QObject>

#include "Platform/Notifications.hpp"

namespace vb {

class KeysChanged : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* name = "vellumbrightKeysChanged";

  // Posts the notice, with no object.
  static void post();

  // Starts listening; `changed` is emitted for every notice until this object goes.
  explicit KeysChanged(QObject* parent = nullptr);
  ~KeysChanged() override;

 signals:
  void changed();

 private:
  struct Relay;
  std::shared_ptr<Relay> relay_;
  platform::NotificationCenter::Token observer_;
};

}  // namespace vb

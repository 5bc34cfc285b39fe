#include "VellumbrightCore/Billing/NativeMeter.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace vb {

namespace {

struct MeterSlots {
  std::mutex lock;
  std::shared_ptr<const NativeMeter::Gate> gate;
  std::shared_ptr<const NativeMeter::Recorder> recorder;
};

MeterSlots& slots() {
  static MeterSlots shared;
  return shared;
}

}  // namespace

void NativeMeter::setGate(std::optional<Gate> gate) {
  std::shared_ptr<const Gate> next = gate ? std::make_shared<const Gate>(std::move(*gate)) : nullptr;
  std::shared_ptr<const Gate> previous;
  {
    std::lock_guard hold(slots().lock);
    previous = std::exchange(slots().gate, std::move(next));
  }
  // `previous` is let go outside the lock, in case its captures do work when destroyed.
}

void NativeMeter::setRecorder(std::optional<Recorder> recorder) {
  std::shared_ptr<const Recorder> next = recorder ? std::make_shared<const Recorder>(std::move(*recorder)) : nullptr;
  std::shared_ptr<const Recorder> previous;
  {
    std::lock_guard hold(slots().lock);
    previous = std::exchange(slots().recorder, std::move(next));
  }
}

void NativeMeter::check(const platform::HttpRequest& request) {
  std::shared_ptr<const Gate> gate;
  {
    std::lock_guard hold(slots().lock);
    gate = slots().gate;
  }
  if (gate && *gate) (*gate)(request);
}

void NativeMeter::observe(const platform::HttpRequest&, const std::string&) noexcept {
  // Usage reading and pricing are not part of this build yet: no entry reaches the recorder.
}

}  // namespace vb

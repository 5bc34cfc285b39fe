#pragma once
// A counting gate: at most `limit` holders at once across the process. Waiters sleep until a
// holder leaves (no polling) and a stop request ends a wait without taking a slot.
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vb {

class NativeConcurrencyGate {
 public:
  explicit NativeConcurrencyGate(int limit);
  NativeConcurrencyGate(const NativeConcurrencyGate&) = delete;
  NativeConcurrencyGate& operator=(const NativeConcurrencyGate&) = delete;

  int limit() const { return limit_; }
  // Holders right now.
  int active() const;

  // Takes a slot, waiting while the gate is full. Throws platform::TaskCancelled, holding no
  // slot, when `stop` is requested before or during the wait.
  void acquire(std::stop_token stop = {});
  // Gives a slot back; the count never goes below 0.
  void release();

  // Runs `body` inside a slot, which is given back however `body` ends.
  template <class Body>
  decltype(auto) run(Body&& body, std::stop_token stop = {}) {
    acquire(stop);
    struct Leave {
      NativeConcurrencyGate* gate;
      ~Leave() { gate->release(); }
    } leave{this};
    return body();
  }

 private:
  const int limit_;
  int active_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
};

}  // namespace vb

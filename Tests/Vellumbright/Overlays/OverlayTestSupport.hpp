#pragma once
// What the overlay suites share: an engine kept busy the way a long operation keeps it (its
// lock held on a thread of its own, so the main thread never blocks), and the usage events the
// overlays record.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

class EngineHold {
 public:
  explicit EngineHold(NativeEngine& engine) {
    thread_ = std::thread([this, &engine] {
      auto lock = engine.serialise();
      std::unique_lock guard(mutex_);
      held_ = true;
      wake_.notify_all();
      wake_.wait(guard, [this] { return released_; });
    });
    std::unique_lock guard(mutex_);
    wake_.wait(guard, [this] { return held_; });
  }
  ~EngineHold() { release(); }
  // Lets the engine go on; the calls queued behind the hold run now.
  void release() {
    {
      std::lock_guard guard(mutex_);
      released_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

struct UsageEvent {
  std::string event, view, control, kind;
  bool operator==(const UsageEvent&) const = default;
};

// Records every usage event while it lives, with sharing switched on.
struct UsageEvents {
  UsageEvents() {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      seen.push_back({event, std::get<std::string>(p.at("view_name")), std::get<std::string>(p.at("control_id")),
                      std::get<std::string>(p.at("control_type"))});
    };
  }
  ~UsageEvents() {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }
  std::vector<UsageEvent> seen;
};

}  // namespace vb::test

#pragma once
// What the cost gate decides by: the two cost preferences, the keys of its session sets, and the
// hand-over that lets a worker thread's provider request wait for the main thread's answer.
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "VellumbrightCore/Billing/NativeMeter.hpp"

namespace vb {

class CostModel;

struct CostPreferences {
  // `costs.alwaysAsk`: true unless a truth value false is stored.
  static bool alwaysAsk();
  // `costs.confirmAbove` in US dollars, as stored; 1.0 when absent or not a number.
  static double confirmAbove();
};

// "<book id or library>|<step>|<provider>"
std::string approvalKey(const std::optional<std::string>& bookID, NativeCostStep step, const std::string& provider);
// "<book id>|<chapter id>|<run id>", absent ids written empty.
std::string capOverrideKey(const std::string& bookID, const NativeMeterContext& context);
// The warning up to its first " is ": one key per kind of budget.
std::string warningKey(const std::string& warning);
// A cap typed by the user: the whole text as one C-locale number, finite and above 0.
std::optional<double> newCapValue(const std::string& text);

// Requests waiting on the main thread's answer. The meter asks on the worker that sends the
// request; that worker blocks here until the model answers, and is refused when the model goes
// first, so nothing waits forever.
struct GateBridge {
  struct Pending {
    std::promise<void> promise;
    bool settled = false;
  };

  // The meter's gate for `model`. A model that is already gone lets the call go.
  static NativeMeter::Gate gate(QPointer<CostModel> model, std::shared_ptr<GateBridge> bridge);
  // Ends one waiting request: allowed when `failure` is none.
  void settle(const std::shared_ptr<Pending>& pending, std::exception_ptr failure);
  // Refuses every waiting request; later calls go ahead.
  void close();

  std::mutex lock;
  bool closed = false;
  std::vector<std::shared_ptr<Pending>> pending;
};

}  // namespace vb

#include "Vellumbright/Costs/CostModel.hpp"

#include <cmath>

#include <QMetaObject>
#include <QPointer>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Vellumbright/StudioModel/SessionTimers.hpp"

namespace vb {

CostModel::CostModel(QObject* parent) : QObject(parent) {}

CostModel::~CostModel() = default;

void CostModel::setNotice(std::optional<std::string> notice) {
  if (notice == notice_) return;
  notice_ = std::move(notice);
  emit changed();
}

void CostModel::attach(std::shared_ptr<NativeEngine> engine) {
  // The engine's meter, its gate and the billing of finished renders are not wired into this
  // build: attaching only hands the ledger the open library.
  engine_ = std::move(engine);
  if (billingTask) billingTask->cancel();
  billingTask.reset();
}

void CostModel::detach() {
  if (billingTask) billingTask->cancel();
  billingTask.reset();
  engine_.reset();
}

void CostModel::record(const Document& entry) {
  const auto amount = [&](const char* key) -> std::optional<double> {
    const auto field = entry.find(key);
    if (field == entry.end() || !field->is_number()) return std::nullopt;
    return field->get<double>();
  };
  const double usd = amount("actualUSD").value_or(amount("estimatedUSD").value_or(0));
  sessionTotalUSD_ += usd;
  sessionCalls_ += 1;
  emit changed();
}

std::string money(double usd) {
  if (usd > 0 && usd < 0.01) return "<$0.01";
  return "$" + (usd < 100 ? fmt::format("{:.2f}", usd) : fmt::format("{:.0f}", usd));
}

std::string moneyRange(double low, double high) {
  if (std::fabs(high - low) < 0.005) return money(high);
  return money(low) + "\u2013" + money(high);
}

std::string sessionCostTitle(const CostModel& costs) { return "Session " + money(costs.sessionTotalUSD()); }

std::string sessionCostHelp(const CostModel& costs) {
  const int calls = costs.sessionCalls();
  return fmt::format("Spending in this session ({} billable call{}). Open Costs for chapters, books and exports.",
                     calls, calls == 1 ? "" : "s");
}

}  // namespace vb

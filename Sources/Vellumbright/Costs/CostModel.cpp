/*
 * Keeps the running cost of the app session and connects the engine's meter to it. While an engine
 * is attached, the recorder queues billing entries to the main thread, where they are added to the
 * totals, announced through changed() and then stored in the background. The gate works through
 * bridge_, which is shared so that closing it ends the waits. The free functions at the end turn
 * amounts into text for the user.
 */
#include "Vellumbright/Costs/CostModel.hpp"

#include <cmath>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <fmt/format.h>

#include "Vellumbright/Costs/CostGate.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"

namespace vb {
namespace {

void storeEntry(NativeEngine& engine, const NativeBillingEntry& entry) { recordBilling(engine, entry); }

// record() drops the returned task, which keeps running on its own. Its arguments are therefore
// held by value, and the shared engine outlives a detach() in the meantime.
QCoro::Task<> storeLater(QPointer<CostModel> self, QThreadPool* pool, std::shared_ptr<NativeEngine> engine,
                         NativeBillingEntry entry) {
  // A failed store leaves the entry in the session total; nothing is shown.
  co_await awaitEngine(self.data(), pool ? pool : QThreadPool::globalInstance(), engine, storeEntry, entry);
}

}  // namespace

CostModel::CostModel(QObject* parent) : QObject(parent), bridge_(std::make_shared<GateBridge>()) {}

CostModel::~CostModel() {
  if (engine_) {
    NativeMeter::setRecorder(std::nullopt);
    NativeMeter::setGate(std::nullopt);
  }
  // Requests still waiting on a question are refused, so no worker waits for a model that is gone.
  bridge_->close();
  if (billingTask) billingTask->cancel();
  if (estimatePanelTask) estimatePanelTask->cancel();
  // Both panels are top-level widgets without a parent, so Qt's ownership would not delete them. A
  // QPointer reads null once its panel is gone, and deleting null does nothing.
  delete promptPanel.data();
  delete estimatePanel.data();
}

void CostModel::setNotice(std::optional<std::string> notice) {
  if (notice == notice_) return;
  notice_ = std::move(notice);
  emit changed();
}

void CostModel::setPrompt(std::optional<CostPrompt> prompt) {
  prompt_ = std::move(prompt);
  emit changed();
}

void CostModel::attach(std::shared_ptr<NativeEngine> engine) {
  engine_ = std::move(engine);
  installMeter();
  // Billing finished renders and reconciling rentals on a schedule is not part of this build;
  // only one loop handle is ever kept.
  if (billingTask) billingTask->cancel();
  billingTask.reset();
}

void CostModel::detach() {
  NativeMeter::setRecorder(std::nullopt);
  NativeMeter::setGate(std::nullopt);
  if (billingTask) billingTask->cancel();
  billingTask.reset();
  engine_.reset();
}

void CostModel::refuseWaiting() { bridge_->close(); }

void CostModel::installMeter() {
  QPointer<CostModel> self(this);
  // The model may be destroyed before the queued call runs, so `self` is checked there, on the
  // main thread.
  NativeMeter::setRecorder([self](const NativeBillingEntry& entry) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [self, entry] {
          if (self) self->record(entry);
        },
        Qt::QueuedConnection);
  });
  NativeMeter::setGate(GateBridge::gate(self, bridge_));
}

void CostModel::record(const NativeBillingEntry& entry) {
  sessionTotalUSD_ += entry.costUSD();
  sessionCalls_ += 1;
  emit changed();
  if (engine_) storeLater(QPointer<CostModel>(this), pool_, engine_, entry);
}

std::string money(double usd) {
  // Zero does not match: 0 gives "$0.00", 0.004 gives "<$0.01" and 123.4 gives "$123".
  if (usd > 0 && usd < 0.01) return "<$0.01";
  return "$" + (usd < 100 ? fmt::format("{:.2f}", usd) : fmt::format("{:.0f}", usd));
}

std::string moneyRange(double low, double high) {
  // 1.201 and 1.204 differ by 0.003 and give just "$1.20".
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

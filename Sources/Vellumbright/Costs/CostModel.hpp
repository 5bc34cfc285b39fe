#pragma once
// The studio's cost gate and session ledger: what this app session has spent, the notice the
// main window shows, and the engine it is attached to while a library is open.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;
class TaskControl;

class CostModel : public QObject {
  Q_OBJECT
 public:
  explicit CostModel(QObject* parent = nullptr);
  ~CostModel() override;

  // Observed.
  double sessionTotalUSD() const { return sessionTotalUSD_; }
  int sessionCalls() const { return sessionCalls_; }
  const std::optional<std::string>& notice() const { return notice_; }
  void setNotice(std::optional<std::string> notice);

  // Plain state.
  const std::shared_ptr<NativeEngine>& engine() const { return engine_; }
  std::set<std::string> sessionApprovals;
  std::set<std::string> capOverrides;
  std::set<std::string> warned;
  bool gateBusy = false;
  std::shared_ptr<TaskControl> billingTask;
  std::set<std::string> sharedChapters;

  void attach(std::shared_ptr<NativeEngine> engine);
  void detach();

  // One billing entry of the engine's meter, on the main thread.
  void record(const Document& entry);

 signals:
  void changed();

 private:
  double sessionTotalUSD_ = 0;
  int sessionCalls_ = 0;
  std::optional<std::string> notice_;
  std::shared_ptr<NativeEngine> engine_;
};

// "$12.34", "$123", "<$0.01" for amounts above 0 and below a cent.
std::string money(double usd);
// money(low) + "–" + money(high), or money(high) when the two are within half a cent.
std::string moneyRange(double low, double high);
// The session cost button: its title and its help text.
std::string sessionCostTitle(const CostModel& costs);
std::string sessionCostHelp(const CostModel& costs);

}  // namespace vb

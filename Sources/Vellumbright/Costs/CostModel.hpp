#pragma once
// The studio's cost gate and session ledger: what this app session has spent, the notice the
// main window shows, the questions it asks before paid work, and the engine it is attached to
// while a library is open. Main thread only, except the meter's recorder and gate, which hop to
// the main thread before they touch the model.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRentalCharges.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class SessionTimers;
class TaskControl;
struct GateBridge;

// A provider call wants to send a book's content to a cloud service it has not approved.
struct CostPromptCloud {
  NativeCallGate call;
  std::optional<std::string> book;
  bool canSwitch = false;  // the step can run on a local model instead
};
// A budget cap has been reached.
struct CostPromptCap {
  std::string message;
  std::optional<std::string> book;
};
// A paid run to confirm, with its cloud lines that still need approval.
struct CostPromptRun {
  NativeCostEstimate estimate;
  std::vector<NativeCostLine> unapproved;
  std::optional<std::string> book;
  std::optional<std::string> spending;
};

// One cost question.
struct CostPrompt {
  using Cloud = CostPromptCloud;
  using Cap = CostPromptCap;
  using Run = CostPromptRun;
  using Kind = std::variant<Cloud, Cap, Run>;

  struct Answer {
    enum class Type { raise, cancel, once, remember, switchLocal };
    Type type = Type::cancel;
    double amount = 0;  // for raise
    static Answer raise(double usd) { return {Type::raise, usd}; }
    static Answer of(Type type) { return {type, 0}; }
    bool operator==(const Answer&) const = default;
  };

  std::string id;
  Kind kind;
  // Only the first call counts.
  std::function<void(Answer)> reply;
};

class CostModel : public QObject {
  Q_OBJECT
 public:
  explicit CostModel(QObject* parent = nullptr);
  ~CostModel() override;

  // Where engine calls run and how time passes; the studio model hands over its own.
  void setEngineCalls(QThreadPool* pool) { pool_ = pool; }
  void setTimers(std::shared_ptr<SessionTimers> timers) { timers_ = std::move(timers); }

  // Observed.
  double sessionTotalUSD() const { return sessionTotalUSD_; }
  int sessionCalls() const { return sessionCalls_; }
  const std::optional<CostPrompt>& prompt() const { return prompt_; }
  const std::optional<std::string>& notice() const { return notice_; }
  void setNotice(std::optional<std::string> notice);

  // Plain state.
  const std::shared_ptr<NativeEngine>& engine() const { return engine_; }
  std::set<std::string> sessionApprovals;
  std::set<std::string> capOverrides;
  std::set<std::string> warned;
  bool gateBusy = false;
  std::deque<std::coroutine_handle<>> waiters;
  std::shared_ptr<TaskControl> billingTask;
  std::set<std::string> sharedChapters;
  QPointer<QWidget> promptPanel;
  QPointer<QWidget> estimatePanel;
  std::shared_ptr<TaskControl> estimatePanelTask;

  // Hooks the studio model fills.
  std::function<NativeRenderConfiguration()> renderConfiguration = [] { return NativeRenderConfiguration(); };
  std::function<std::map<std::int64_t, double>()> vastHourly = [] { return std::map<std::int64_t, double>(); };
  std::function<std::vector<VastRental>()> vastRentals = [] { return std::vector<VastRental>(); };
  // Called on a worker thread; instants are seconds since 1970. Throws the account's failure.
  std::function<std::vector<VastCharge>(double from, double to)> vastCharges = [](double, double) {
    return std::vector<VastCharge>();
  };
  std::function<void(const std::optional<std::string>& bookID)> openBookSettings = [](const auto&) {};

  void attach(std::shared_ptr<NativeEngine> engine);
  void detach();
  // Refuses every request still waiting on a question; the studio calls it before it waits for
  // its workers, so none of them waits on an answer that can no longer come.
  void refuseWaiting();

  // One billing entry of the engine's meter, on the main thread: counted, and stored while a
  // library is open.
  void record(const NativeBillingEntry& entry);

  // ---- The gate (CostGate.cpp)
  // Lets one provider call go (returns) or refuses it with a finished sentence.
  QCoro::Task<> authorize(NativeCallGate gate);
  // Asks or notifies before a paid run; none means the run must not start. Otherwise the caller
  // binds the context around its engine work.
  QCoro::Task<std::optional<NativeMeterContext>> confirm(NativeCostEstimate estimate, bool notify,
                                                         std::optional<QRect> anchor);

  // ---- Panels (CostPanels.cpp)
  // Opens a question beside `anchor` and waits for its answer.
  QCoro::Task<CostPrompt::Answer> ask(CostPrompt::Kind kind, std::optional<QRect> anchor);
  QWidget* showEstimateNotice(const NativeCostEstimate& estimate, double seconds, std::optional<QRect> anchor);
  void closeEstimateNotice();

 signals:
  void changed();

 private:
  struct Scope {
    std::optional<std::string> bookID;
    std::optional<std::string> title;
    NativeBookCosting costing;
    // Why the costing could not be read; the gate refuses rather than go on without caps.
    std::optional<std::string> costingFailure;
  };
  struct Turn;

  QCoro::Task<Scope> scope(std::optional<std::string> chapterID, std::optional<std::string> book);
  QCoro::Task<std::optional<std::string>> bookTitle(std::optional<std::string> bookID);
  QCoro::Task<> checkCaps(std::shared_ptr<NativeEngine> engine, std::string bookID, std::optional<std::string> title,
                          NativeBookCosting costing, NativeMeterContext context);
  Turn acquire();
  void release();
  QCoro::Task<> showRefusal(std::string message);
  void installMeter();
  void setPrompt(std::optional<CostPrompt> prompt);

  double sessionTotalUSD_ = 0;
  int sessionCalls_ = 0;
  std::optional<CostPrompt> prompt_;
  std::optional<std::string> notice_;
  std::shared_ptr<NativeEngine> engine_;
  QThreadPool* pool_ = nullptr;
  std::shared_ptr<SessionTimers> timers_;
  std::shared_ptr<GateBridge> bridge_;
};

// "$12.34", "$123", "<$0.01" for amounts above 0 and below a cent.
std::string money(double usd);
// money(low) + "–" + money(high), or money(high) when the two are within half a cent.
std::string moneyRange(double low, double high);
// The session cost button: its title and its help text.
std::string sessionCostTitle(const CostModel& costs);
std::string sessionCostHelp(const CostModel& costs);

}  // namespace vb

#include "Vellumbright/Costs/CostGate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QCoro/QCoroSignal>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeEstimateRecords.hpp"
#include "VellumbrightCore/Books/Books.hpp"

namespace vb {
namespace {

const char* const goneMessage = "The studio closed before this request was approved, so nothing was sent.";
const char* const mainThreadMessage =
    "A paid request was made where it could not wait for your approval, so nothing was sent.";

// Engine calls the gate makes, each by name so the pool call is put together outside co_await.

// The book a call or run belongs to and the book's costing, read in one pool call. The costing's
// failure is kept: the gate refuses rather than go on without the book's caps.
struct ScopeRead {
  std::optional<std::string> bookID;
  NativeBookCosting costing;
  std::optional<std::string> costingFailure;
};
ScopeRead readScope(NativeEngine& engine, const std::optional<std::string>& chapterID,
                    const std::optional<std::string>& book) {
  ScopeRead read;
  if (chapterID) {
    try {
      read.bookID = bookID(engine, *chapterID);
    } catch (const std::exception&) {
    }
  }
  if (!read.bookID) read.bookID = book;
  if (!read.bookID) return read;
  try {
    read.costing = bookCosting(engine, *read.bookID);
  } catch (const NativeFailure& failure) {
    read.costingFailure = failure.message;
  } catch (const std::exception& error) {
    read.costingFailure = error.what();
  }
  return read;
}
// The book's title, or none when the library cannot list it.
std::optional<std::string> readTitle(NativeEngine& engine, const std::string& id) {
  try {
    for (const auto& entry : books(engine)) {
      if (entry.id == id) return entry.title;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}
void writeCosting(NativeEngine& engine, const std::string& bookID, const NativeBookCosting& costing) {
  saveBookCosting(engine, bookID, costing);
}
void approve(NativeEngine& engine, const std::string& bookID, const NativeCostStep& step, const std::string& provider,
             const bool& remember) {
  approveCloud(engine, bookID, step, provider, remember);
}
NativeSpending spent(NativeEngine& engine, const std::string& bookID, const std::optional<std::string>& chapterID,
                     const std::optional<std::string>& runID) {
  return spending(engine, bookID, chapterID, runID);
}
void storeEstimate(NativeEngine& engine, const NativeCostEstimate& estimate, const std::string& runID) {
  recordEstimate(engine, estimate, runID);
}

std::string lowered(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool mentions(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

QCoro::Task<> serveGate(QPointer<CostModel> model, std::shared_ptr<GateBridge> bridge,
                        std::shared_ptr<GateBridge::Pending> pending, NativeCallGate call) {
  if (!model) {
    bridge->settle(pending, nullptr);
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto authorizing = model->authorize(call);
    co_await authorizing;
  } catch (...) {
    failure = std::current_exception();
  }
  bridge->settle(pending, failure);
}

}  // namespace

// ---- Preferences and keys

bool CostPreferences::alwaysAsk() {
  try {
    return platform::UserDefaults::standard().boolean("costs.alwaysAsk").value_or(true);
  } catch (...) {
    return true;
  }
}

double CostPreferences::confirmAbove() {
  try {
    return platform::UserDefaults::standard().number("costs.confirmAbove").value_or(1.0);
  } catch (...) {
    return 1.0;
  }
}

std::string approvalKey(const std::optional<std::string>& bookID, NativeCostStep step, const std::string& provider) {
  return bookID.value_or("library") + "|" + rawValue(step) + "|" + provider;
}

std::string capOverrideKey(const std::string& bookID, const NativeMeterContext& context) {
  return bookID + "|" + context.chapterID.value_or("") + "|" + context.runID.value_or("");
}

std::string warningKey(const std::string& warning) {
  const auto at = warning.find(" is ");
  return at == std::string::npos ? warning : warning.substr(0, at);
}

std::optional<double> newCapValue(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign but not a plus sign.
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-' || *begin == '+') return std::nullopt;
  }
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// ---- The hand-over between the requesting worker and the main thread

NativeMeter::Gate GateBridge::gate(QPointer<CostModel> model, std::shared_ptr<GateBridge> bridge) {
  return [model, bridge](const NativeCallGate& call) {
    // Local calls are never held, asked about or capped, so they need no answer.
    if (call.location != NativeDataLocation::cloud) return;
    auto* app = QCoreApplication::instance();
    if (!app) return;
    // The main thread answers questions; a request made there would wait on itself.
    if (QThread::currentThread() == app->thread()) throw NativeFailure(mainThreadMessage);
    auto pending = std::make_shared<Pending>();
    auto answered = pending->promise.get_future();
    {
      std::lock_guard hold(bridge->lock);
      if (bridge->closed) return;
      bridge->pending.push_back(pending);
    }
    QMetaObject::invokeMethod(
        app, [model, bridge, pending, call] { serveGate(model, bridge, pending, call); }, Qt::QueuedConnection);
    answered.get();
  };
}

void GateBridge::settle(const std::shared_ptr<Pending>& waiting, std::exception_ptr failure) {
  std::lock_guard hold(lock);
  if (waiting->settled) return;
  waiting->settled = true;
  pending.erase(std::remove(pending.begin(), pending.end(), waiting), pending.end());
  if (failure) {
    waiting->promise.set_exception(failure);
  } else {
    waiting->promise.set_value();
  }
}

void GateBridge::close() {
  std::lock_guard hold(lock);
  closed = true;
  for (auto& waiting : pending) {
    if (waiting->settled) continue;
    waiting->settled = true;
    waiting->promise.set_exception(std::make_exception_ptr(NativeFailure(goneMessage)));
  }
  pending.clear();
}

// ---- Turns: one gate question at a time, first come first served

struct CostModel::Turn {
  CostModel* model;
  bool await_ready() {
    if (model->gateBusy) return false;
    model->gateBusy = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> waiter) { model->waiters.push_back(waiter); }
  void await_resume() {}
};

CostModel::Turn CostModel::acquire() { return Turn{this}; }

void CostModel::release() {
  if (waiters.empty()) {
    gateBusy = false;
    return;
  }
  // The turn passes on; the next holder resumes on its own turn of the event loop.
  auto next = waiters.front();
  waiters.pop_front();
  QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

// ---- Scope of a call or a run

QCoro::Task<CostModel::Scope> CostModel::scope(std::optional<std::string> chapterID, std::optional<std::string> book) {
  Scope result;
  auto engine = engine_;
  if (!engine) co_return result;
  QThreadPool* pool = pool_ ? pool_ : QThreadPool::globalInstance();
  auto reading = awaitEngine(this, pool, engine, readScope, chapterID, book);
  auto read = co_await reading;
  if (read.dropped) throw NativeFailure(goneMessage);
  if (!read.ok()) {
    result.costingFailure = read.failure->message;
    co_return result;
  }
  result.bookID = read.value->bookID;
  result.costing = read.value->costing;
  result.costingFailure = read.value->costingFailure;
  co_return result;
}

// The title is read only when a message or a question names the book.
QCoro::Task<std::optional<std::string>> CostModel::bookTitle(std::optional<std::string> bookID) {
  auto engine = engine_;
  if (!engine || !bookID) co_return std::nullopt;
  auto listing = awaitEngine(this, pool_ ? pool_ : QThreadPool::globalInstance(), engine, readTitle, *bookID);
  auto listed = co_await listing;
  if (listed.dropped) throw NativeFailure(goneMessage);
  co_return listed.ok() ? *listed.value : std::nullopt;
}

// ---- authorize

QCoro::Task<> CostModel::authorize(NativeCallGate gate) {
  if (gate.location != NativeDataLocation::cloud) co_return;
  QPointer<CostModel> self(this);
  co_await acquire();
  std::exception_ptr failure;
  try {
    auto scoping = scope(gate.context.chapterID, gate.context.bookID);
    Scope found = co_await scoping;
    if (!self) throw NativeFailure(goneMessage);
    if (found.costingFailure) throw NativeFailure(*found.costingFailure);
    const std::string key = approvalKey(found.bookID, gate.step, gate.provider);
    if (found.costing.budget.keepLocal) {
      auto titling = bookTitle(found.bookID);
      found.title = co_await titling;
      throw NativeFailure(found.title.value_or("This book") + " is set to stay on this computer. " +
                          title(gate.step) + " would send " + sends(gate.step) + " to " + gate.provider +
                          ", so nothing was sent. Choose a local option, or turn off \u201cKeep this book local\u201d "
                          "in the book\u2019s Data & Cost settings.");
    }
    if (CostPreferences::alwaysAsk() && !found.costing.approved(gate.step, gate.provider) &&
        sessionApprovals.count(key) == 0) {
      const bool canSwitch = gate.step == NativeCostStep::writing || gate.step == NativeCostStep::soundEffects;
      auto titling = bookTitle(found.bookID);
      found.title = co_await titling;
      if (!self) throw NativeFailure(goneMessage);
      auto asking = ask(CostPrompt::Cloud{gate, found.title, canSwitch}, std::nullopt);
      const CostPrompt::Answer answer = co_await asking;
      if (!self) throw NativeFailure(goneMessage);
      using Type = CostPrompt::Answer::Type;
      if (answer.type == Type::once || answer.type == Type::remember) {
        sessionApprovals.insert(key);
        if (found.bookID && engine_) {
          const bool remember = answer.type == Type::remember;
          auto approving = awaitEngine(this, pool_ ? pool_ : QThreadPool::globalInstance(), engine_, approve,
                                       *found.bookID, gate.step, gate.provider, remember);
          auto approved = co_await approving;
          // The session approval holds even when the book's record could not be written.
          if (approved.dropped) throw NativeFailure(goneMessage);
        }
      } else if (answer.type == Type::switchLocal) {
        openBookSettings(found.bookID);
        throw NativeFailure("Stopped before sending to " + gate.provider +
                            ". Choose Ollama as the writing model in the chapter\u2019s settings to keep this step on "
                            "your machine, then run it again.");
      } else {
        throw NativeFailure("Cancelled. " + title(gate.step) + " was not sent to " + gate.provider + ".");
      }
    }
    if (gate.billable && engine_ && found.bookID) {
      auto checking = checkCaps(engine_, *found.bookID, found.title, found.costing, gate.context);
      co_await checking;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) release();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> CostModel::checkCaps(std::shared_ptr<NativeEngine> engine, std::string bookID,
                                   std::optional<std::string> title, NativeBookCosting costing,
                                   NativeMeterContext context) {
  QPointer<CostModel> self(this);
  QThreadPool* pool = pool_ ? pool_ : QThreadPool::globalInstance();
  auto reading = awaitEngine(this, pool, engine, spent, bookID, context.chapterID, context.runID);
  auto read = co_await reading;
  if (read.dropped) throw NativeFailure(goneMessage);
  // Without the ledger no cap can be held, so the call does not go unchecked.
  if (!read.ok()) throw NativeFailure(read.failure->message);
  const NativeSpending spending = *read.value;
  const NativeBudgetState state =
      NativeBudgetCheck::state(costing.budget, spending.book, context.chapterID, spending.chapter, spending.run);
  if (state.kind == NativeBudgetState::Kind::ok) co_return;
  if (state.kind == NativeBudgetState::Kind::warning) {
    if (warned.insert(warningKey(state.message)).second) setNotice(state.message);
    co_return;
  }
  const std::string overrideKey = capOverrideKey(bookID, context);
  if (capOverrides.count(overrideKey) > 0) co_return;
  if (!title) {
    auto titling = bookTitle(bookID);
    title = co_await titling;
    if (!self) throw NativeFailure(goneMessage);
  }
  auto asking = ask(CostPrompt::Cap{state.message, title}, std::nullopt);
  const CostPrompt::Answer answer = co_await asking;
  if (!self) throw NativeFailure(goneMessage);
  using Type = CostPrompt::Answer::Type;
  if (answer.type == Type::raise) {
    NativeBookCosting raised = costing;
    if (mentions(state.message, "this run")) {
      raised.budget.run = answer.amount;
    } else if (mentions(state.message, "this chapter") && context.chapterID) {
      raised.budget.chapters[*context.chapterID] = answer.amount;
    } else {
      raised.budget.book = answer.amount;
    }
    auto saving = awaitEngine(this, pool, engine, writeCosting, bookID, raised);
    auto saved = co_await saving;
    if (saved.dropped) throw NativeFailure(goneMessage);
    if (!saved.ok()) throw NativeFailure(saved.failure->message);
    co_return;
  }
  if (answer.type == Type::once) {
    capOverrides.insert(overrideKey);
    co_return;
  }
  throw NativeFailure("Paused at your budget cap. " + state.message +
                      " Finished work is kept; raise the cap in the book\u2019s Data & Cost settings to continue.");
}

// ---- confirm

QCoro::Task<> CostModel::showRefusal(std::string message) {
  QWidget* window = QApplication::activeWindow();
  auto* box = new QMessageBox(QMessageBox::Warning, "Vellumbright", QString::fromStdString(message), QMessageBox::NoButton,
                              window);
  box->setObjectName("costRefusal");
  box->addButton("OK", QMessageBox::AcceptRole);
  box->setWindowModality(Qt::WindowModal);
  box->open();
  // Deleted only after the answer arrived: the signal is delivered queued, to the box itself.
  co_await qCoro(box, &QMessageBox::finished);
  box->deleteLater();
}

QCoro::Task<std::optional<NativeMeterContext>> CostModel::confirm(NativeCostEstimate estimate, bool notify,
                                                                  std::optional<QRect> anchor) {
  QPointer<CostModel> self(this);
  const std::string runID = platform::Uuid::makeLower();
  Scope found;
  try {
    auto scoping = scope(estimate.chapterID, estimate.bookID);
    found = co_await scoping;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!self) co_return std::nullopt;
  const auto& budget = found.costing.budget;
  const auto cloud = estimate.cloudLines();
  std::optional<std::string> refusal = found.costingFailure;
  if (!refusal && budget.keepLocal && !cloud.empty()) {
    auto titling = bookTitle(found.bookID);
    found.title = co_await titling;
    if (!self) co_return std::nullopt;
    refusal = found.title.value_or("This book") + " is set to stay on this computer, but " +
              lowered(title(cloud.front().step)) + " uses " + cloud.front().provider +
              ". Choose a local option, or turn off \u201cKeep this book local\u201d in the book\u2019s Data & Cost "
              "settings.";
  }
  if (refusal) {
    auto showing = showRefusal(*refusal);
    co_await showing;
    co_return std::nullopt;
  }

  std::vector<NativeCostLine> unapproved;
  if (CostPreferences::alwaysAsk()) {
    for (const auto& line : cloud) {
      if (found.costing.approved(line.step, line.provider)) continue;
      if (sessionApprovals.count(approvalKey(found.bookID, line.step, line.provider)) > 0) continue;
      unapproved.push_back(line);
    }
  }

  QThreadPool* pool = pool_ ? pool_ : QThreadPool::globalInstance();
  std::optional<std::string> sentence;
  if (engine_ && found.bookID) {
    auto reading = awaitEngine(this, pool, engine_, spent, *found.bookID, estimate.chapterID,
                               std::optional<std::string>());
    auto read = co_await reading;
    if (read.dropped) co_return std::nullopt;
    if (read.ok()) {
      std::string text = "This book has spent " + money(read.value->book);
      if (budget.book) text += " of its " + money(*budget.book) + " cap";
      if (estimate.chapterID) {
        if (auto cap = budget.chapters.find(*estimate.chapterID); cap != budget.chapters.end()) {
          text += "; this chapter " + money(read.value->chapter) + " of " + money(cap->second);
        }
      }
      if (budget.run) text += "; each run is capped at " + money(*budget.run);
      sentence = text + ".";
    }
  }

  bool creditVideo = false;
  if (estimate.credits && estimate.credits->maximum >= 1) {
    creditVideo = std::any_of(estimate.lines.begin(), estimate.lines.end(),
                              [](const NativeCostLine& line) { return line.step == NativeCostStep::video; });
  }

  if (estimate.highUSD() < CostPreferences::confirmAbove() && unapproved.empty() && !creditVideo) {
    if (notify && !estimate.lines.empty()) showEstimateNotice(estimate, 12, anchor);
  } else {
    auto titling = bookTitle(found.bookID);
    found.title = co_await titling;
    if (!self) co_return std::nullopt;
    auto asking = ask(CostPrompt::Run{estimate, unapproved, found.title, sentence}, anchor);
    const CostPrompt::Answer answer = co_await asking;
    if (!self) co_return std::nullopt;
    using Type = CostPrompt::Answer::Type;
    if (answer.type != Type::once && answer.type != Type::remember) co_return std::nullopt;
    for (const auto& line : unapproved) {
      sessionApprovals.insert(approvalKey(found.bookID, line.step, line.provider));
      if (found.bookID && engine_) {
        const bool remember = answer.type == Type::remember;
        auto approving = awaitEngine(this, pool, engine_, approve, *found.bookID, line.step, line.provider, remember);
        auto approved = co_await approving;
        if (approved.dropped) co_return std::nullopt;
      }
    }
  }

  if (estimate.highUSD() > 0 && engine_) {
    // Run estimates are kept for comparison only; a run never stops because one was not stored.
    auto storing = awaitEngine(this, pool, engine_, storeEstimate, estimate, runID);
    auto stored = co_await storing;
    if (stored.dropped) co_return std::nullopt;
  }
  co_return NativeMeterContext{found.bookID, estimate.chapterID, std::nullopt, runID, std::nullopt};
}

}  // namespace vb

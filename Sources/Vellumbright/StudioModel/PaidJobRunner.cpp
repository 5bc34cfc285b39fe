/*
 * Runs paid jobs from cost question to outcome, with the bookkeeping on the main thread and the
 * work on pool threads. `start` registers the job under its key and a fresh id, then launches the
 * coroutine `body`, which awaits the estimate, the confirmation and the work in turn and ends in
 * `finish`. Reports travel back through a mutex-guarded channel to `report`. The id ties late
 * reports and the clean-up to the run they came from, because a key can be used again. `body`
 * checks a guarded pointer after its awaits, since the runner may be destroyed while it is
 * suspended.
 */
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"

namespace vb {

namespace PaidJobKinds {

namespace {
PaidJobKind row(std::string name) {
  PaidJobKind kind;
  kind.name = std::move(name);
  return kind;
}
}  // namespace

// With no `stoppedOutcome`, a stopped run ends in the plain failure branch of `body`: its
// cancellation text becomes a failed outcome and is recorded behind this prefix. Reports arriving
// after a stop still raise the counter, although their text is no longer shown.
const PaidJobKind castWork = [] {
  PaidJobKind kind = row("cast work");
  kind.failurePrefix = "Sheet rendering needs attention: ";
  kind.countsProgress = true;
  kind.countsProgressAfterStop = true;
  kind.reloadsRenderJobs = true;
  return kind;
}();

const PaidJobKind takeTool = [] {
  PaidJobKind kind = row("take tool");
  kind.refusal = "A take tool is already running. Stop it or wait for its remaining requests.";
  kind.reportsMissingEngine = true;
  kind.failedWhenContains = "Not changed";
  kind.stoppedOutcome = "Stopped. Completed takes remain saved; unfinished takes can be selected again.";
  kind.failurePrefix = "Take tool needs attention: ";
  return kind;
}();

// `countsEveryEnd` raises the counter in `finish` even when no report ever came, as after a
// decline. With `makesBusy` off, `anyBusy` passes over these jobs.
const PaidJobKind scriptRevision = [] {
  PaidJobKind kind = row("script revision");
  kind.reportsMissingEngine = false;
  kind.successLine = "Script revision ready for review.";
  kind.stoppedOutcome = "Stopped. Proposals already returned are kept; resume to finish the rest.";
  kind.failurePrefix = "Script revision needs attention: ";
  kind.countsProgress = true;
  kind.countsEveryEnd = true;
  kind.makesBusy = false;
  return kind;
}();

const PaidJobKind storyboardWork = [] {
  PaidJobKind kind = row("storyboard work");
  kind.failurePrefix = "Storyboard needs attention: ";
  kind.reloadsRenderJobs = true;
  return kind;
}();

// No `failurePrefix` here, so a failure is recorded only when the job brings a prefix of its own;
// the outcome is set either way.
const PaidJobKind voiceWork = [] {
  PaidJobKind kind = row("voice work");
  kind.stoppedOutcome = "Stopped. Finished work is kept.";
  return kind;
}();

const PaidJobKind keyframe = [] {
  PaidJobKind kind = row("keyframe");
  kind.reloadsRenderJobs = true;
  kind.notify = false;
  return kind;
}();

}  // namespace PaidJobKinds

namespace {

constexpr const char* declinedText = "Cancelled before anything was sent.";

// What the work's thread brings back.
struct WorkResult {
  std::optional<std::string> message;
  // Decides the ending: `body` treats a run as successful exactly when this is empty, so a
  // cancelled run must fill it as well as set `cancelled`.
  std::optional<std::string> failure;
  bool cancelled = false;
};

}  // namespace

// ---- Progress

struct PaidJobProgress::Channel {
  // Reports are posted to the runner; it waits for every job's thread before it goes, so the
  // pointer is valid whenever a report is made.
  PaidJobRunner* runner = nullptr;
  std::string key;
  std::uint64_t id = 0;
  std::mutex mutex;
  std::optional<PaidJobStatus> pending;
  int reports = 0;
  bool posted = false;

  // `self` is the caller's shared pointer to this same channel; the queued lambda holds it, so the
  // channel outlives the work that reported.
  void post(PaidJobStatus status, const std::shared_ptr<Channel>& self) {
    {
      std::lock_guard lock(mutex);
      pending = std::move(status);
      ++reports;
      // A delivery is already queued and will pick up the newest status. With three quick reports,
      // the first posts, the other two only replace `pending`, and the lambda delivers the third
      // text with a count of 3.
      if (posted) return;
      posted = true;
    }
    QMetaObject::invokeMethod(
        runner,
        [self] {
          std::optional<PaidJobStatus> latest;
          int count = 0;
          {
            // Status, count and flag are taken and reset under one lock, so a report made after
            // this block posts anew and none is counted twice. `report` runs outside the lock,
            // leaving workers free to post meanwhile.
            std::lock_guard lock(self->mutex);
            latest = std::move(self->pending);
            self->pending.reset();
            count = self->reports;
            self->reports = 0;
            self->posted = false;
          }
          self->runner->report(self->key, self->id, std::move(latest), count);
        },
        Qt::QueuedConnection);
  }
};

// A default-constructed progress has no channel, and reporting through it does nothing.
void PaidJobProgress::operator()(const std::string& text) const {
  if (channel_) channel_->post(PaidJobStatus{text, std::nullopt}, channel_);
}

void PaidJobProgress::operator()(const NativeScriptProgress& progress) const {
  if (channel_) channel_->post(PaidJobStatus{progress.message, progress}, channel_);
}

std::function<void(const std::string&)> PaidJobProgress::text() const {
  // Captures a copy of this object, which shares the channel, so the callback may outlive the
  // progress it was made from.
  return [progress = *this](const std::string& text) { progress(text); };
}

std::function<void(const NativeScriptProgress&)> PaidJobProgress::script() const {
  return [progress = *this](const NativeScriptProgress& report) { progress(report); };
}

// ---- Runner

namespace {
// The live runners of each studio model (main thread only).
std::multimap<const StudioModel*, const PaidJobRunner*>& liveRunners() {
  static std::multimap<const StudioModel*, const PaidJobRunner*> runners;
  return runners;
}
}  // namespace

bool PaidJobRunner::anyBusy(const StudioModel& studio) {
  const auto [first, last] = liveRunners().equal_range(&studio);
  for (auto it = first; it != last; ++it) {
    if (it->second->busy()) return true;
  }
  return false;
}

struct PaidJobRunner::Running {
  std::uint64_t id = 0;
  std::stop_source stop;
};

PaidJobRunner::PaidJobRunner(StudioModel& studio, PaidJobKind kind, QObject* parent)
    : QObject(parent), studio_(studio), kind_(std::move(kind)), shortCalls_(studio.pools().shortCalls) {
  threads_ = new QThreadPool(this);
  // A thread for every job: a long job never waits for another one to end.
  threads_->setMaxThreadCount(1024);
  liveRunners().emplace(&studio_, this);
}

// Leaves the registry first so that `anyBusy` can no longer reach this runner. Stops are requested
// for all jobs before the wait, so that they wind down together; work that ignores its token holds
// the destructor until it returns.
PaidJobRunner::~PaidJobRunner() {
  auto [first, last] = liveRunners().equal_range(&studio_);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      liveRunners().erase(it);
      break;
    }
  }
  for (auto& [key, running] : running_) running->stop.request_stop();
  threads_->waitForDone();
}

std::optional<PaidJobStatus> PaidJobRunner::status(const std::string& key) const {
  const auto found = jobs_.find(key);
  if (found == jobs_.end()) return std::nullopt;
  return found->second;
}

std::optional<PaidJobOutcome> PaidJobRunner::result(const std::string& key) const {
  const auto found = results_.find(key);
  if (found == results_.end()) return std::nullopt;
  return found->second;
}

// False again once the job has finished, because `finish` removes the entry that holds the stop
// source.
bool PaidJobRunner::stopped(const std::string& key) const {
  const auto found = running_.find(key);
  return found != running_.end() && found->second->stop.stop_requested();
}

// An empty outcome clears the stored one. Clearing what is absent or setting an equal outcome
// emits nothing.
void PaidJobRunner::setResult(const std::string& key, std::optional<PaidJobOutcome> outcome) {
  const auto found = results_.find(key);
  if (!outcome) {
    if (found == results_.end()) return;
    results_.erase(found);
  } else {
    if (found != results_.end() && found->second == *outcome) return;
    results_[key] = std::move(*outcome);
  }
  emit changed();
}

void PaidJobRunner::raiseRevision() {
  ++revision_;
  emit changed();
}

void PaidJobRunner::setStatus(const std::string& key, PaidJobStatus status) {
  const auto found = jobs_.find(key);
  if (found == jobs_.end() || found->second == status) return;
  found->second = std::move(status);
  emit jobsChanged();
  emit changed();
}

bool PaidJobRunner::start(Job job) {
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    // Comes before the check for a running job, so without an engine the start ends here, and the
    // kind's `refusal` is not used even if the key is busy.
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    if (kind_.reportsMissingEngine) {
      setResult(job.key, PaidJobOutcome{failure.message, true});
      studio_.record(failure.message);
    }
    return false;
  }
  if (running(job.key)) {
    if (kind_.refusal) setResult(job.key, PaidJobOutcome{*kind_.refusal, true});
    return false;
  }
  // Copied because `job` is moved in the call to `body` below, whose arguments may be evaluated in
  // any order.
  const std::string key = job.key;
  const std::uint64_t id = ++nextID_;
  auto running = std::make_shared<Running>();
  running->id = id;
  running_[key] = running;
  jobs_[key] = job.title;
  results_.erase(key);
  emit jobsChanged();
  emit changed();
  // Must precede `body`, which as a QCoro task begins running at the call and continues although
  // the returned task is dropped.
  if (job.started) job.started();
  body(key, id, std::move(engine), std::move(chapterID), std::move(job));
  return true;
}

void PaidJobRunner::stop(const std::string& key) {
  const auto found = running_.find(key);
  if (found == running_.end()) return;
  // Only requests the stop. The key stays taken, and a new start on it is refused, until `body`
  // reaches `finish`.
  found->second->stop.request_stop();
}

void PaidJobRunner::report(const std::string& key, std::uint64_t id, std::optional<PaidJobStatus> status,
                           int reports) {
  const auto found = running_.find(key);
  // Drops reports of an earlier run: if run 4 has ended and run 5 holds the key, a late report
  // carrying id 4 changes nothing.
  if (found == running_.end() || found->second->id != id) return;
  const bool cancelled = found->second->stop.stop_requested();
  if (status && !cancelled) setStatus(key, std::move(*status));
  if (kind_.countsProgress && (!cancelled || kind_.countsProgressAfterStop)) {
    // Adds the number of reports merged into this delivery, so the counter moves as far as if they
    // had come singly.
    revision_ += reports;
    emit changed();
  }
}

QCoro::Task<> PaidJobRunner::reloadRenderJobs(std::shared_ptr<NativeEngine> engine) {
  auto reading = awaitEngine(this, shortCalls_, engine, &vb::renderJobs);
  auto jobs = co_await reading;
  if (!jobs.ok()) co_return;
  studio_.setRenderJobs(std::move(*jobs.value));
}

// The parameters are taken by value because the coroutine outlives the call in `start`; references
// would dangle after the first suspension.
QCoro::Task<> PaidJobRunner::body(std::string key, std::uint64_t id, std::shared_ptr<NativeEngine> engine,
                                  std::string chapterID, Job job) {
  QPointer<PaidJobRunner> self(this);
  std::optional<NativeMeterContext> context;
  if (job.estimate) {
    auto estimating = awaitEngine(this, shortCalls_, engine, *job.estimate, chapterID);
    auto estimate = co_await estimating;
    if (!self || estimate.dropped) co_return;
    if (!estimate.ok()) {
      // `context` stays empty, so a failed estimate goes on into the same branch as a declined
      // question.
      studio_.setError(estimate.failure ? estimate.failure->message : std::string("The engine operation failed."));
    } else {
      const QRect anchor = CostAnchors::anchor(job.anchors);
      auto confirming = studio_.costs.confirm(std::move(*estimate.value), kind_.notify, anchor);
      context = co_await confirming;
      if (!self) co_return;
    }
  } else {
    context = NativeMeterContext{};
    context->chapterID = chapterID;
  }
  if (!context) {
    setResult(key, PaidJobOutcome{declinedText, true});
    finish(key, id);
    co_return;
  }
  if (job.contextTakeID) context->takeID = job.contextTakeID;

  auto result = std::make_shared<WorkResult>();
  // Looked up only now, after the awaits, so a stop made during the estimate or the question is
  // seen before the work starts.
  const auto found = running_.find(key);
  const std::stop_token token =
      found != running_.end() && found->second->id == id ? found->second->stop.get_token() : std::stop_token();
  if (token.stop_requested()) {
    // Stopped while the question was open: nothing is sent.
    result->cancelled = true;
    result->failure = platform::TaskCancelled().what();
  } else {
    auto channel = std::make_shared<PaidJobProgress::Channel>();
    channel->runner = this;
    channel->key = key;
    channel->id = id;
    // The work sees what the starting task carries, with the metering context of this run.
    const TaskContext carried = TaskContext::current().with(*context);
    // The lambda owns or shares all it uses, including the engine and `result`, so it does not
    // depend on the coroutine's frame. Every exception is turned into a failure text, so awaiting
    // the future does not rethrow it.
    auto future = QtConcurrent::run(
        threads_, [engine, chapterID, work = job.work, progress = PaidJobProgress(channel), token, carried, result] {
          TaskContext::Scope scope(carried);
          try {
            result->message = work(*engine, chapterID, progress, token);
          } catch (const platform::TaskCancelled& cancelled) {
            result->cancelled = true;
            result->failure = cancelled.what();
          } catch (const NativeFailure& failure) {
            result->failure = failure.message;
          } catch (const std::exception& failure) {
            result->failure = failure.what();
          } catch (...) {
            result->failure = "The engine operation failed.";
          }
        });
    co_await future;
    if (!self) co_return;
  }

  // `stopped` reflects what the work threw, not the request: work that completes despite a stop
  // request counts as a success.
  PaidJobEnd end{key, engine, chapterID, {}, result->cancelled};
  if (!result->failure) {
    const std::string message = result->message.value_or("");
    if (job.success) {
      end.outcome = job.success(message);
    } else {
      end.outcome.message = message;
      // A take tool that returns normally with "Not changed" in its message is shown as failed,
      // yet still recorded as a success line. A job with its own `success` function bypasses this
      // rule.
      end.outcome.failed = kind_.failedWhenContains && message.find(*kind_.failedWhenContains) != std::string::npos;
    }
    setResult(key, end.outcome);
    studio_.record(job.successPrefix + kind_.successLine.value_or(end.outcome.message));
  } else if (result->cancelled && kind_.stoppedOutcome) {
    end.outcome = PaidJobOutcome{*kind_.stoppedOutcome, true};
    setResult(key, end.outcome);
  } else {
    end.outcome = PaidJobOutcome{*result->failure, true};
    setResult(key, end.outcome);
    const auto& prefix = job.failurePrefix ? job.failurePrefix : kind_.failurePrefix;
    if (prefix) studio_.record(*prefix + *result->failure);
  }
  // Both refreshes run before `finish`, so the key still counts as running and cannot be started
  // again until they are done.
  if (kind_.reloadsRenderJobs) {
    auto reloading = reloadRenderJobs(engine);
    co_await reloading;
    if (!self) co_return;
  }
  if (job.afterRun) {
    auto refreshing = job.afterRun(end);
    co_await refreshing;
    if (!self) co_return;
  }
  finish(key, id);
}

void PaidJobRunner::finish(const std::string& key, std::uint64_t id) {
  const auto found = running_.find(key);
  // Removes the entry only if it still belongs to this run, so a later job under the same key is
  // left alone.
  if (found != running_.end() && found->second->id == id) {
    running_.erase(found);
    jobs_.erase(key);
    emit jobsChanged();
  }
  if (kind_.countsEveryEnd) ++revision_;
  emit changed();
  // Comes after the job has left `jobs_`, so this run no longer counts as busy when the session is
  // stopped.
  if (studio_.session().connectionLost()) studio_.session().stop();
}

}  // namespace vb

// Before any Qt header: Qt's `slots` keyword macro would break the task context's members.
#include "Platform/TaskContext.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"

#include "Vellumbright/StudioModel/ScriptController.hpp"

#include <limits>
#include <mutex>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include "Platform/Wait.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

const char* const cancelledBeforeSending = "Cancelled before anything was sent.";
const char* const stoppedOutcome = "Stopped. Completed work is saved; resume whenever you are ready.";
const char* const stoppedLine = "Script generation stopped. Completed work is saved.";
const char* const stoppingMessage = "Stopping after the current step\u2026";

// The engine calls below, as plain functions for `awaitEngine`.
NativeCostEstimate estimateNow(NativeEngine& engine, const std::string& chapterID) {
  return estimateScript(engine, chapterID);
}

std::vector<Chapter> chaptersNow(NativeEngine& engine) { return chapters(engine); }

std::vector<NativeCastImportItem> candidatesNow(NativeEngine& engine, const std::string& chapterID) {
  return castImportCandidates(engine, chapterID);
}

void importNow(NativeEngine& engine, const std::string& chapterID, const std::vector<NativeCastImportItem>& items) {
  importCast(engine, chapterID, items);
}

// Gives nothing when the chapter is absent from the list, which differs from a chapter with no
// takes. scriptProgress compares two of these results, so a chapter appearing with 0 takes counts
// as a change.
std::optional<std::int64_t> takeCount(const std::vector<Chapter>& list, const std::string& chapterID) {
  for (const auto& chapter : list) {
    if (chapter.id == chapterID) return chapter.shots;
  }
  return std::nullopt;
}

}  // namespace

// One chapter's run: its stop, and the progress value waiting to be shown. The pipeline reports
// from the run's thread; only the newest value waits, in one pending post.
struct ScriptController::Run {
  std::stop_source stop;
  std::mutex lock;
  // Doubles as the "a post is under way" mark: while it holds a value, a queued call that will
  // collect it already exists. Read and written under `lock` only.
  std::optional<NativeScriptProgress> pending;

  bool cancelled() const { return stop.stop_requested(); }
};

// How the pipeline call ended, decided on the run's thread where the exception's kind is known.
struct ScriptController::Ending {
  // Set only when the pipeline returned normally. runScript looks at it first, then at `stopped`,
  // and treats what is left as a failure.
  std::optional<std::string> summary;
  bool stopped = false;
  std::string failure;
};

ScriptController::ScriptController(StudioModel& studio, const StudioEnvironment& environment)
    : studio_(studio),
      credentials_(environment.scriptCredentials),
      send_(environment.scriptSend),
      runThreads_(new QThreadPool(this)) {
  // A pool's default limit follows the processor count and queues further work; without a limit
  // each run gets its thread at once.
  runThreads_->setMaxThreadCount(std::numeric_limits<int>::max());
  // `send_` may stay empty here: its default is built around one run's stop token, so runScript
  // makes it for each run.
  if (!credentials_) credentials_ = [](const std::string& account) { return NativeSecrets::read(account); };
}

ScriptController::~ScriptController() {
  // Every run is told to stop before the wait starts, so they wind down side by side. The wait
  // must be finished before members go, because a run's thread still posts progress to this
  // object.
  for (auto& [chapterID, run] : scriptTasks_) run->stop.request_stop();
  runThreads_->waitForDone();
}

// ---- State

void ScriptController::setScriptModal(std::optional<ScriptModal> modal) {
  // Setting an equal value emits nothing, so a listener that writes back what it has just read
  // does not cause a loop.
  if (modal == scriptModal_) return;
  scriptModal_ = std::move(modal);
  emit scriptJobsChanged();
}

void ScriptController::setCastImportRequest(std::optional<CastImportRequest> request) {
  if (request == castImportRequest_) return;
  castImportRequest_ = std::move(request);
  emit scriptJobsChanged();
}

void ScriptController::setCastImportChoice(std::optional<std::vector<NativeCastImportItem>> choice) {
  if (choice == castImportChoice_) return;
  castImportChoice_ = std::move(choice);
  emit scriptJobsChanged();
}

// Keeps `scriptJobs_` and the studio's message map in step: both gain or lose the chapter
// together, then one signal goes out. An entry here is also what makes generateScript refuse a
// second run.
void ScriptController::setJob(const std::string& chapterID, std::optional<NativeScriptProgress> progress) {
  auto& messages = studio_.scriptJobMessages_;
  if (progress) {
    // Copied before the next line moves the whole value away.
    messages[chapterID] = progress->message;
    scriptJobs_[chapterID] = std::move(*progress);
  } else {
    messages.erase(chapterID);
    scriptJobs_.erase(chapterID);
  }
  emit scriptJobsChanged();
}

void ScriptController::setOutcome(const std::string& chapterID, std::optional<ScriptOutcome> outcome) {
  if (outcome) {
    // Clearing an outcome that was never there returns without a signal; storing one emits even
    // when it equals the old one.
    scriptOutcomes_[chapterID] = std::move(*outcome);
  } else if (scriptOutcomes_.erase(chapterID) == 0) {
    return;
  }
  emit scriptJobsChanged();
}

// An engine object exists while the session is still opening, closing or has lost its library, so
// having one is not enough; those states give null here too.
std::shared_ptr<NativeEngine> ScriptController::connectedEngine() const {
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) return nullptr;
  return engine;
}

// ---- Starting and stopping

void ScriptController::generateScript(const std::string& chapterID) {
  auto engine = connectedEngine();
  if (!engine) return;
  if (scriptJobs_.count(chapterID) > 0) return;
  // Names the stage shown until the pipeline reports its own; it is not passed to the pipeline. A
  // chapter marked as a script with 0 takes shows "breakdown", while one with 3 takes, or without
  // the mark, shows "transcription".
  std::string firstStage = "transcription";
  for (const auto& chapter : studio_.chapters()) {
    if (chapter.id == chapterID && chapter.isScript.value_or(false) && chapter.shots == 0) firstStage = "breakdown";
  }
  auto run = std::make_shared<Run>();
  scriptTasks_[chapterID] = run;
  setOutcome(chapterID, std::nullopt);
  // Recorded before runScript starts, so a second request made during the cost estimate or
  // question already finds the chapter running and is ignored.
  setJob(chapterID, NativeScriptProgress{firstStage, "Starting chapter analysis\u2026", std::nullopt, std::nullopt,
                                         std::nullopt});
  setScriptModal(ScriptModal{chapterID});
  runScript(std::move(engine), chapterID, std::move(firstStage), std::move(run));
}

// Only asks: the job entry stays until endRun removes it, so the chapter counts as running
// meanwhile. The stage is kept and the message replaced; scriptProgress drops later values once
// the stop is requested, so the stopping message is not overwritten.
void ScriptController::stopScript(const std::string& chapterID) {
  const auto task = scriptTasks_.find(chapterID);
  if (task != scriptTasks_.end()) task->second->stop.request_stop();
  const auto job = scriptJobs_.find(chapterID);
  if (job == scriptJobs_.end()) return;
  setJob(chapterID, NativeScriptProgress{job->second.stage, stoppingMessage, std::nullopt, std::nullopt, std::nullopt});
}

// Arguments are taken by value because the coroutine goes on after generateScript has returned,
// when references to its locals would dangle.
QCoro::Task<> ScriptController::runScript(std::shared_ptr<NativeEngine> engine, std::string chapterID,
                                          std::string firstStage, std::shared_ptr<Run> run) {
  // Turns null when the controller is destroyed. It is checked after each wait, before any member
  // is touched.
  QPointer<ScriptController> self(this);
  auto estimate = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &estimateNow, chapterID);
  if (estimate.dropped || !self) co_return;
  if (!estimate.ok()) {
    studio_.setError(estimate.failure ? estimate.failure->message : std::string("The engine operation failed."));
    setOutcome(chapterID, ScriptOutcome{cancelledBeforeSending, true, firstStage});
    endRun(chapterID, run);
    co_return;
  }
  // The run goes on only with the meter context this question returns. Without one, the chapter
  // gets a cancelled outcome and the run ends before the pipeline is called.
  auto confirming = studio_.costs.confirm(std::move(*estimate.value), true, CostAnchors::anchor({}));
  const std::optional<NativeMeterContext> context = co_await confirming;
  if (!self) co_return;
  if (!context) {
    setOutcome(chapterID, ScriptOutcome{cancelledBeforeSending, true, firstStage});
    endRun(chapterID, run);
    co_return;
  }

  // Values are shown on the main thread; a newer value replaces one still waiting there.
  const std::stop_token stop = run->stop.get_token();
  // Called on the run's thread. If three values arrive before the main thread gets round to it,
  // the first posts a call, the other two only replace `pending`, and that one call shows the
  // third.
  ScriptProgress progress = [self, run, chapterID](const NativeScriptProgress& value) {
    {
      std::lock_guard guard(run->lock);
      const bool posted = run->pending.has_value();
      run->pending = value;
      if (posted) return;
    }
    // The controller waits for this thread before it goes, so it is still there to post to.
    QMetaObject::invokeMethod(
        self.data(),
        [self, run, chapterID] {
          std::optional<NativeScriptProgress> next;
          {
            std::lock_guard guard(run->lock);
            // Emptying `pending` under the lock is what lets the next value post again.
            next.swap(run->pending);
          }
          if (self && next) self->scriptProgress(chapterID, std::move(*next));
        },
        Qt::QueuedConnection);
  };
  // A `send` from the environment replaces the default; the default is tied to this run's stop
  // token.
  NativeScriptModels::Send send = send_;
  if (!send) send = NativeScriptModels::makeDefaultSend({}, NativeScriptModels::defaultWait(stop), stop);
  const NativeScriptModels::Credentials credentials = credentials_;
  auto generating = detail::awaitOnPool(
      QPointer<QObject>(this), runThreads_,
      std::function<Ending()>([engine, chapterID, credentials, send, progress, stop, context = *context]() {
        Ending ending;
        TaskContext::Scope scope(context);
        try {
          ending.summary = generateChapterScript(*engine, chapterID, credentials, send, progress,
                                                 NativeScriptModels::defaultWait(stop), stop);
        } catch (const platform::TaskCancelled&) {
          ending.stopped = true;
        } catch (const NativeFailure& failure) {
          ending.failure = failure.message;
        } catch (const std::exception& failure) {
          ending.failure = failure.what();
        } catch (...) {
          ending.failure = "Script generation failed.";
        }
        return ending;
      }));
  auto generated = co_await generating;
  if (generated.dropped || !self) co_return;
  // Stands in for a result when the pool call brought none back, so the chapter still gets an
  // outcome.
  Ending ending = generated.value.value_or(Ending{std::nullopt, false, "Script generation failed."});

  // Must be read before endRun, which erases the job. It holds the last stage shown, so the
  // outcome names where the run got to, or `firstStage` if the entry is gone.
  const auto job = scriptJobs_.find(chapterID);
  const std::string stage = job != scriptJobs_.end() ? job->second.stage : firstStage;
  if (ending.summary) {
    setOutcome(chapterID, ScriptOutcome{*ending.summary, false, "complete"});
    studio_.record(*ending.summary);
  } else if (ending.stopped) {
    setOutcome(chapterID, ScriptOutcome{stoppedOutcome, true, stage});
    studio_.record(stoppedLine);
  } else {
    setOutcome(chapterID, ScriptOutcome{ending.failure, true, stage});
    studio_.record("Script generation needs attention: " + ending.failure);
  }
  // The job entry is still present during this reload, so the chapter cannot be started again
  // until the lists are read and endRun has run.
  auto refreshing = studio_.session().refresh();
  co_await refreshing;
  if (!self) co_return;
  if (studio_.selectedChapterID() == chapterID) {
    studio_.raiseCastRevision();
    studio_.raiseStoryboardRevision();
  }
  endRun(chapterID, run);
}

// The end of every run, whatever its ending.
void ScriptController::endRun(const std::string& chapterID, const std::shared_ptr<Run>& run) {
  // Matched by run and not just by chapter, so a run can only remove its own entry and job.
  const auto task = scriptTasks_.find(chapterID);
  if (task != scriptTasks_.end() && task->second == run) {
    scriptTasks_.erase(task);
    setJob(chapterID, std::nullopt);
  }
  // SessionController::loseConnection leaves the engine open when the studio is busy; the stop it
  // put off is made up for here. It does nothing if the studio is still busy or the engine is
  // gone.
  if (studio_.session().connectionLost()) studio_.session().stop();
}

// ---- Progress

QCoro::Task<> ScriptController::scriptProgress(std::string chapterID, NativeScriptProgress progress) {
  const auto task = scriptTasks_.find(chapterID);
  // A value posted just before the run ended or was stopped can arrive late. Showing it would
  // bring back a removed job, which would block new runs of the chapter, or hide the stopping
  // message.
  if (task == scriptTasks_.end() || task->second->cancelled()) co_return;
  setJob(chapterID, std::move(progress));
  const auto engine = studio_.session().engine();
  if (!engine) co_return;
  QPointer<ScriptController> self(this);
  // If reads 4 and 5 overlap and 5 finishes first, 4 then finds the counter at 5 and is dropped.
  // One counter serves all chapters because each read fetches the whole list. A failed read is
  // passed over silently.
  const std::uint64_t read = ++chapterReads_;
  auto listed = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &chaptersNow);
  if (!listed.ok() || !self || read != chapterReads_) co_return;
  // Taken after the read and before setChapters replaces the list, so it compares against what the
  // studio shows right now.
  const auto before = takeCount(studio_.chapters(), chapterID);
  const auto after = takeCount(*listed.value, chapterID);
  studio_.setChapters(std::move(*listed.value));
  if (studio_.selectedChapterID() != chapterID || before == after) co_return;
  auto loading = studio_.loadTakes();
  co_await loading;
}

// ---- The first run and its cast-import offer

QCoro::Task<> ScriptController::beginPendingScript() {
  const std::optional<std::string> pending = studio_.pendingScriptChapter();
  if (!pending) co_return;
  auto engine = connectedEngine();
  if (!engine) co_return;
  const std::string chapterID = *pending;
  // Cleared before the first wait, so a second call finds nothing pending. It comes after the
  // engine check, so without a connection the chapter stays pending.
  studio_.setPendingScriptChapter(std::nullopt);
  QPointer<ScriptController> self(this);
  auto found = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &candidatesNow, chapterID);
  if (found.dropped || !self) co_return;
  // A lookup that fails offers nothing: the run starts as for a book without other cast.
  if (!found.ok() || found.value->empty()) {
    generateScript(chapterID);
    co_return;
  }
  // Removes a choice left from an earlier offer; otherwise skipping this one would import the old
  // selection.
  setCastImportChoice(std::nullopt);
  std::string book = "this book";
  for (const auto& chapter : studio_.chapters()) {
    if (chapter.id == chapterID) book = chapter.title;
  }
  setCastImportRequest(CastImportRequest{chapterID, std::move(book), std::move(*found.value)});
}

QCoro::Task<> ScriptController::finishCastImport(std::string chapterID) {
  // Taken and cleared before anything can return early, so a choice never carries over, even when
  // no engine is connected.
  std::vector<NativeCastImportItem> items = castImportChoice_.value_or(std::vector<NativeCastImportItem>());
  setCastImportChoice(std::nullopt);
  auto engine = connectedEngine();
  if (!engine) co_return;
  if (items.empty()) {
    generateScript(chapterID);
    co_return;
  }
  QPointer<ScriptController> self(this);
  auto imported = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &importNow, chapterID, items);
  if (imported.dropped || !self) co_return;
  if (!imported.ok()) {
    const std::string message = imported.failure ? imported.failure->message : std::string("The engine operation failed.");
    // A failed import ends here without a run, so the script is not generated without the cast the
    // user picked.
    studio_.setError("Import failed: " + message + " Script generation was not started.");
    co_return;
  }
  const std::string s = items.size() == 1 ? "" : "s";
  studio_.record("Imported " + std::to_string(items.size()) + " character" + s + " and object" + s +
                 " from earlier chapters.");
  generateScript(chapterID);
}

}  // namespace vb

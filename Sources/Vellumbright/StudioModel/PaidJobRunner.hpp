#pragma once
// The one runner of the studio's paid long jobs (cast work, take tools, script revisions,
// storyboard work, voice work, keyframes). Every job has the same shape:
//
//   1. start (main thread, synchronous): refuse while a job of the same key runs, take the
//      engine and the selected chapter, show the first status, clear the last outcome;
//   2. estimate on the short-call pool, then the cost question placed beside the first anchor
//      key on screen; a decline or a failed estimate ends the job with "Cancelled before
//      anything was sent." and records nothing (a failed estimate also sets the studio's error);
//   3. the work, on a thread of its own, under the metering context the cost gate returned
//      (bound with TaskContext::Scope) and with a std::stop_token; progress reports hop to the
//      main thread through a guard, coalesced, and are dropped once the job was stopped;
//   4. the outcome (message, failed), its activity line, the kind's refresh, the clean-up, and
//      `stop()` of the library when its connection was lost while the job ran.
//
// What differs between kinds is data: a `PaidJobKind` row (see `PaidJobKinds`) plus what the
// caller hands to `start` (texts, estimate, anchors, work and the after-run refresh). The state
// of a kind lives here: the running jobs by key with their status, the last outcome by key, and
// the kind's change counter. A kind that runs one job at a time uses the empty key; keyframes use
// the take id, so several takes run side by side while each has at most one job.
//
// A controller owns one runner per kind it starts and forwards `changed()` to the studio model;
// a running job of a kind that makes the model busy counts in `StudioModel::busy()` by itself
// (`anyBusy`), so a stop or a quit waits for it:
//
//   PaidJobRunner castRunner{studio, PaidJobKinds::castWork};
//   connect(&castRunner, &PaidJobRunner::changed, this, &CastController::changed);
//   PaidJobRunner::Job job;
//   job.title.text = "Preparing character sheets…";
//   job.anchors = {"character:Ahab"};
//   job.estimate = [request](NativeEngine& e, const std::string& chapter) {
//     return estimateImages(e, chapter, "Character sheets", 1, request.model, request.quality);
//   };
//   job.work = [request](NativeEngine& e, const std::string& chapter, const PaidJobProgress& progress,
//                        std::stop_token stop) { return generateSheets(e, chapter, request, progress.text(), stop); };
//   job.afterRun = [this](const PaidJobEnd& end) -> QCoro::Task<> { ... co_return; };
//   castRunner.start(std::move(job));
//
// The views read `status()` (castJob), `result()` (castResult), `revision()` (castRevision) and
// `running()`; the stop control calls `stop()`. Kinds that report script progress put the report
// in `title.progress` and call `progress(NativeScriptProgress{...})`; a script revision's
// `revisionFailure` is `result()` while it is failed. A test kind is any `PaidJobKind` value.
//
// Main thread only, except `PaidJobProgress`, which any thread may call.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class PaidJobRunner;
class StudioModel;

// What a job's view shows after the run; `failed` marks the message as a problem.
struct PaidJobOutcome {
  std::string message;
  bool failed = false;
  bool operator==(const PaidJobOutcome&) const = default;
};

// A running job's status: the text the views show and, for kinds that report script progress
// (script revision, voice work), the whole report (`text` is then its message).
struct PaidJobStatus {
  std::string text;
  std::optional<NativeScriptProgress> progress;
  bool operator==(const PaidJobStatus&) const = default;
};

// One kind's row of the table of members: what the kinds word and refresh differently.
struct PaidJobKind {
  // Names the kind in the engine log.
  std::string name;
  // The outcome a start gets while a job of the same key runs; none: the start is ignored.
  std::optional<std::string> refusal;
  // Without an engine or a chapter the outcome is the error's text, failed, and it is recorded;
  // otherwise such a start is ignored.
  bool reportsMissingEngine = false;
  // Recorded on success in place of the message (none: the message itself is recorded).
  std::optional<std::string> successLine;
  // A success whose message contains this text is shown as failed.
  std::optional<std::string> failedWhenContains;
  // The outcome of a job stopped by the user (the work threw platform::TaskCancelled), not
  // recorded; none: a stop ends like any failure.
  std::optional<std::string> stoppedOutcome;
  // The activity line of a failure is this prefix and the error's text; none: nothing recorded.
  std::optional<std::string> failurePrefix;
  // Each progress report raises the change counter (also once the job was stopped, with
  // `countsProgressAfterStop`).
  bool countsProgress = false;
  bool countsProgressAfterStop = false;
  // The clean-up raises the change counter after every ending, a decline included.
  bool countsEveryEnd = false;
  // After a run (not after a decline) the studio's `renderJobs` are read again.
  bool reloadsRenderJobs = false;
  // `notify` of the cost question: shows the estimate notice when no confirmation is needed.
  bool notify = true;
  // A running job makes the studio model busy (a stop or a quit waits for it).
  bool makesBusy = true;
};

// The table of members.
namespace PaidJobKinds {
extern const PaidJobKind castWork;
extern const PaidJobKind takeTool;
extern const PaidJobKind scriptRevision;
extern const PaidJobKind storyboardWork;
extern const PaidJobKind voiceWork;
extern const PaidJobKind keyframe;
}  // namespace PaidJobKinds

// The progress callback a job's work gets. Thread-safe and cheap to copy; reports reach the main
// thread coalesced into one pending post, only while the runner lives and the job was not
// stopped (see PaidJobKind::countsProgressAfterStop), and only for this job (a later job of the
// same key is never touched by an earlier one's reports).
class PaidJobProgress {
 public:
  struct Channel;
  PaidJobProgress() = default;
  explicit PaidJobProgress(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  void operator()(const std::string& text) const;
  void operator()(const NativeScriptProgress& progress) const;
  // The same reports as plain callbacks, for engine operations that take them.
  std::function<void(const std::string&)> text() const;
  std::function<void(const NativeScriptProgress&)> script() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// How a run ended, handed to the after-run refresh (main thread).
struct PaidJobEnd {
  std::string key;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  PaidJobOutcome outcome;
  bool stopped = false;  // the work threw platform::TaskCancelled
};

class PaidJobRunner : public QObject {
  Q_OBJECT
 public:
  // Run on the short-call pool; throws its failure, which ends the job as declined.
  using Estimate = std::function<NativeCostEstimate(NativeEngine& engine, const std::string& chapterID)>;
  // Runs on the job's own thread under the metering context; returns the summary message and
  // throws the failure (platform::TaskCancelled for a stop that it noticed).
  using Work = std::function<std::string(NativeEngine& engine, const std::string& chapterID,
                                         const PaidJobProgress& progress, std::stop_token stop)>;
  // The kind's refresh after a run (success or failure, not a decline); awaited before the
  // clean-up. Called only while the runner lives.
  using AfterRun = std::function<QCoro::Task<>(PaidJobEnd end)>;

  struct Job {
    std::string key;                                  // "" for kinds with one job at a time
    PaidJobStatus title;                              // the first status
    std::optional<Estimate> estimate;                 // none: no question, the chapter's context
    std::vector<std::string> anchors;                 // "take:<id>", "character:<name>", "object:<name>"
    Work work;
    AfterRun afterRun;                                // may be empty
    std::optional<std::string> failurePrefix;         // replaces the kind's for this job
    std::string successPrefix;                        // put before the success line ("Take 3: ")
    std::optional<std::string> contextTakeID;         // set as the metering context's take
    // Called on the main thread once the job is set up, before anything is awaited.
    std::function<void()> started;
    // Turns the work's message into the outcome; default: the kind's rule.
    std::function<PaidJobOutcome(const std::string& message)> success;
  };

  PaidJobRunner(StudioModel& studio, PaidJobKind kind, QObject* parent = nullptr);
  // Stops every job and waits for their threads; outcomes still on their way are dropped.
  ~PaidJobRunner() override;

  const PaidJobKind& kind() const { return kind_; }

  // False when refused (a job of the key runs, or no engine or chapter); the refusal's outcome
  // is set as the kind says. Returns at once; the job goes on in its own task.
  bool start(Job job);
  // Asks the job of `key` to stop: its token is requested and later progress is dropped.
  void stop(const std::string& key = {});
  bool running(const std::string& key = {}) const { return jobs_.count(key) > 0; }
  bool stopped(const std::string& key = {}) const;
  // Some job runs and the kind makes the model busy.
  bool busy() const { return kind_.makesBusy && !jobs_.empty(); }
  // Some runner of `studio` is busy.
  static bool anyBusy(const StudioModel& studio);

  // Observed; every change emits changed().
  const std::map<std::string, PaidJobStatus>& jobs() const { return jobs_; }
  std::optional<PaidJobStatus> status(const std::string& key = {}) const;
  const std::map<std::string, PaidJobOutcome>& results() const { return results_; }
  std::optional<PaidJobOutcome> result(const std::string& key = {}) const;
  void setResult(const std::string& key, std::optional<PaidJobOutcome> outcome);
  std::int64_t revision() const { return revision_; }
  void raiseRevision();
  // Sets the status of a running job (callers whose jobs report through other channels).
  void setStatus(const std::string& key, PaidJobStatus status);

  // Reads the studio's render jobs again; keeps the old list when the read fails.
  QCoro::Task<> reloadRenderJobs(std::shared_ptr<NativeEngine> engine);

 signals:
  void changed();
  // The running jobs (or their status) changed.
  void jobsChanged();

 private:
  friend class PaidJobProgress;
  struct Running;

  QCoro::Task<> body(std::string key, std::uint64_t id, std::shared_ptr<NativeEngine> engine, std::string chapterID,
                     Job job);
  void report(const std::string& key, std::uint64_t id, std::optional<PaidJobStatus> status, int reports);
  void finish(const std::string& key, std::uint64_t id);

  StudioModel& studio_;
  PaidJobKind kind_;
  QThreadPool* shortCalls_;
  // Each job's work gets a thread of this pool, which never makes one wait for another.
  QThreadPool* threads_;
  std::map<std::string, PaidJobStatus> jobs_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  std::map<std::string, PaidJobOutcome> results_;
  std::int64_t revision_ = 0;
  std::uint64_t nextID_ = 0;
};

}  // namespace vb

/*
 * Runs video exports for the studio and copies a finished video to a place the user picks. Each
 * action is a coroutine that hands engine or file work to a thread pool and resumes to update the
 * state, the activity record or the error. A started export lives in `task_` until its run
 * resumes, and this pointer both blocks another start and carries the stop request. The revision
 * counter tells listeners when to read the export list again.
 */
#include "Vellumbright/StudioModel/VideoExports.hpp"

#include <stop_token>
#include <system_error>

#include <QPointer>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Finishing/VideoExportRun.hpp"
#include "VellumbrightCore/Finishing/VideoExportStart.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

const char* const startFirst = "Start the engine first.";
const char* const alreadyRunning = "An export is already running. Wait for it to finish.";
const char* const videoPanelID = "c_e399794c386390cd";

// A dropped call is tested first, so it gets the closing sentence whatever `failure` holds. Since
// this never returns, callers may dereference the result's value right after their `ok()` check.
[[noreturn]] void throwFailure(const std::optional<CallFailure>& failure, bool dropped) {
  if (dropped) throw NativeFailure("The studio closed before the operation finished.");
  throw NativeFailure(failure ? failure->message : std::string("The engine operation failed."));
}

// The engine calls below, as plain functions for `awaitEngine`.
std::vector<NativeVideoExportRecord> exportsNow(NativeEngine& engine, const std::string& title) {
  return videoExports(engine, title);
}

// Inside the class, the bare name `startVideoExport` would find the member of that name. Out here
// it finds the engine function, which can then be passed on by address.
std::string startNow(NativeEngine& engine, const NativeVideoExportRequest& request) {
  return startVideoExport(engine, request);
}

std::int64_t clearNow(NativeEngine& engine, const std::string& title) { return clearVideoExportHistory(engine, title); }

// The status the run left in the export's record; empty when it can't be read.
std::string recordedStatus(NativeEngine& engine, const std::string& id) {
  // Everything is caught because the export has already ended by now: trouble reading its record
  // must not turn into a failure of the run itself.
  try {
    const auto found = engine.find(videoExportsCollection, Document{{"_id", id}});
    if (found.empty()) return {};
    return NativeVideoExportRecord::from(found.front()).status;
  } catch (...) {
    return {};
  }
}

// The copy of a take's video; the sentence of its failure, or none.
std::optional<std::string> saveCopy(const std::filesystem::path& source, const std::filesystem::path& target) {
  // `filesystem_error` derives from `std::exception`, so its handler has to come first. It uses
  // the code's message, because `what()` may also spell out whole paths.
  try {
    platform::copyFileReplacing(source, target);
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& failure) {
    return "Couldn\u2019t save the video to " + target.filename().string() + ": " + failure.code().message() + ".";
  } catch (const std::exception& failure) {
    return "Couldn\u2019t save the video to " + target.filename().string() + ": " + failure.what();
  }
}

}  // namespace

// The export under way: the stop the export window's cancel reaches.
struct VideoExports::Task {
  // `runExport` holds its own reference, so it can still ask whether a stop was requested after
  // `task_` has been reset.
  std::stop_source stop;
};

VideoExports::VideoExports(StudioModel& studio, const StudioEnvironment& environment, FilePanels panels)
    : studio_(studio),
      panels_(std::move(panels)),
      credentials_(environment.scriptCredentials),
      send_(environment.scriptSend),
      exportThread_(new QThreadPool(this)) {
  exportThread_->setMaxThreadCount(2);
  // An environment that brings its own credentials or send function keeps it; the native ones only
  // fill an empty slot.
  if (!credentials_) credentials_ = [](const std::string& account) { return NativeSecrets::read(account); };
  if (!send_) send_ = [](const platform::HttpRequest& request) { return NativeScriptModels::defaultSend(request); };
}

VideoExports::~VideoExports() {
  // The stop has to be requested before the wait, or closing would last as long as the rest of the
  // export.
  if (task_) task_->stop.request_stop();
  exportThread_->waitForDone();
}

// The shared pointer keeps the engine alive for a caller that holds it across a `co_await`, even
// if the session lets go of it meanwhile.
std::shared_ptr<NativeEngine> VideoExports::connectedEngineOrThrow() const {
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) throw NativeFailure(startFirst);
  return engine;
}

void VideoExports::raiseRevision() {
  // The number goes up before the signal, so a slot that reads it sees the new value. One export
  // from start to end raises it twice, for example from 0 to 2.
  ++exportRevision_;
  emit exportRevisionChanged();
}

void VideoExports::stopExport() {
  // This only asks. `task_` stays set, and `running()` true, until `runExport` resumes on the main
  // thread.
  if (task_) task_->stop.request_stop();
}

QCoro::Task<std::vector<NativeVideoExportRecord>> VideoExports::videoExports(std::string title) {
  auto engine = connectedEngineOrThrow();
  auto listed = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &exportsNow, title);
  if (!listed.ok()) throwFailure(listed.failure, listed.dropped);
  co_return std::move(*listed.value);
}

QCoro::Task<> VideoExports::startVideoExport(NativeVideoExportRequest request) {
  auto engine = connectedEngineOrThrow();
  if (task_) throw NativeFailure(alreadyRunning);
  QPointer<VideoExports> self(this);
  auto started = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &startNow, request);
  if (!started.ok()) throwFailure(started.failure, started.dropped);
  studio_.record("Video export started: " + request.filename);
  // Set only once the engine has accepted the request: a refused start throws above and leaves
  // `running()` and the revision as they were.
  task_ = std::make_shared<Task>();
  raiseRevision();
  // Not awaited: the run carries on by itself while the caller gets control back.
  runExport(std::move(engine), std::move(*started.value), request.filename, task_);
}

QCoro::Task<> VideoExports::runExport(std::shared_ptr<NativeEngine> engine, std::string id, std::string filename,
                                      std::shared_ptr<Task> task) {
  QPointer<VideoExports> self(this);
  const std::stop_token stop = task->stop.get_token();
  // The run never throws: its progress and its outcome go into the export's record, which is
  // read back here, on the same thread, to say how it ended.
  auto running = awaitEngine(
      this, exportThread_, engine,
      [](NativeEngine& e, const std::string& i, const NativeScriptModels::Credentials& c,
         const NativeScriptModels::Send& s, const std::stop_token& t) {
        runVideoExport(e, i, c, s, t);
        return recordedStatus(e, i);
      },
      id, credentials_, send_, stop);
  auto ran = co_await running;
  // Nothing of the controller may be touched after this point unless it still exists.
  if (ran.dropped || !self) co_return;
  const std::string status = ran.value.value_or("");
  // The task is cleared before the revision is raised, so listeners already find `running()`
  // false. The comparison keeps this run from clearing a task that isn't its own.
  if (task_ == task) task_.reset();
  raiseRevision();
  std::string ending = "finished";
  // A recorded failure wins over a stop request. An empty status ends as "stopped" if a stop was
  // requested, otherwise as "finished".
  if (status == "failed") {
    ending = "failed";
  } else if (status == "cancelled" || task->stop.stop_requested()) {
    ending = "stopped";
  }
  studio_.record("Video export " + ending + ": " + filename);
  if (studio_.session().connectionLost()) studio_.session().stop();
}

QCoro::Task<std::int64_t> VideoExports::clearVideoExportHistory(std::string title) {
  auto engine = connectedEngineOrThrow();
  QPointer<VideoExports> self(this);
  auto cleared = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &clearNow, title);
  if (!cleared.ok()) throwFailure(cleared.failure, cleared.dropped);
  raiseRevision();
  co_return *cleared.value;
}

QCoro::Task<> VideoExports::downloadVideo() {
  // The path is taken before the panel opens, so selecting another take while it is open doesn't
  // change which video is copied.
  const std::optional<std::filesystem::path> video = studio_.videoURL();
  if (!video) co_return;
  QPointer<VideoExports> self(this);
  FilePanel panel{FilePanel::Kind::save, "Save Video", "", video->filename().string(), videoPanelID, false, {}, {}};
  auto asking = panels_.ask(panel);
  const auto chosen = co_await asking;
  // `self` is null when the controller went away while the panel was open; `chosen` is empty when
  // no destination came back.
  if (!self || !chosen) co_return;
  // A video is large: the copy runs on the long-job pool, and the window stays responsive.
  const std::filesystem::path source = *video;
  const std::filesystem::path target = *chosen;
  auto copying = detail::awaitOnPool(QPointer<QObject>(this), studio_.pools().longJobs,
                                     std::function<std::optional<std::string>()>([source, target] {
                                       // Both paths are captured by value, so the worker thread
                                       // needs neither this coroutine's locals nor the controller.
                                       return saveCopy(source, target);
                                     }));
  auto copied = co_await copying;
  if (copied.dropped || !self) co_return;
  // Two layers of failure: `copied.failure` means the pool call itself failed, while the inner
  // optional holds the sentence from `saveCopy` and is empty after a good copy.
  if (copied.failure) {
    studio_.setError(copied.failure->message);
  } else if (*copied.value) {
    studio_.setError(**copied.value);
  }
}

}  // namespace vb

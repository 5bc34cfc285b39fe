/*
 * Runs the life of one engine session, from opening the library and holding its lease to closing
 * it, and reloads the studio's lists from it. A start creates the engine and launches a coroutine
 * that retries while the lease is busy, then either makes the session ready, with heartbeat,
 * render scheduler and first refresh, or closes the engine and reports why. Blocking engine calls
 * go to a worker pool, so state can change during each wait. `sessionGeneration_` is replaced by
 * every start and stop, which lets a resumed start see that it is out of date. `engine_` stays set
 * until closing is done, and that keeps a new start out.
 */
#include "Vellumbright/StudioModel/SessionController.hpp"

#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/RenderScheduler.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <QPointer>
#include <QThreadPool>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

// All in seconds: how long a start keeps trying for a busy lease, the pause after a good
// heartbeat, and the pause after a failed one.
constexpr double leaseWaitLimit = 40.0;
constexpr double beatInterval = 8.0;
constexpr double retryInterval = 5.0;
// The first failure comes at least 8 s after the last good check and the 24th at least 23 x 5 =
// 115 s later, about two minutes in all. The message in runHeartbeat says so in words; change them
// together.
constexpr int lostAfterFailures = 24;

// For "  a b " `begin` is at 2 and `end` at 5, giving "a b". For text of spaces only, `begin`
// lands at the end and `end` at the start, so the comparison fails and the result is empty.
std::string trimmed(const std::string& text) {
  // Taken as unsigned char because isspace is undefined for negative values, which bytes of
  // non-ASCII text can be.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

void connectEngine(NativeEngine& engine) { engine.connect(); }
void beat(NativeEngine& engine) { engine.heartbeat(); }

// The lists a reload reads, up to the first that fails. They are read in one worker call: each
// trip to a worker and back waits for a free processor, and on a busy machine three trips took
// longer than the reads themselves.
struct LibraryLists {
  // An unset list was not read, which is different from an empty one; refresh leaves the studio's
  // copy alone for it.
  std::optional<std::vector<Book>> books;
  std::optional<std::vector<Chapter>> chapters;
  std::optional<std::vector<NativeRenderJob>> jobs;
  std::optional<CallFailure> failure;
};

// Stores the value or the failure, never both, and returns whether the read worked so that the
// caller can stop.
template <class T, class Read>
bool readInto(std::optional<T>& into, std::optional<CallFailure>& failure, Read read) {
  auto result = callCaught(read);
  if (result.failure) {
    failure = std::move(result.failure);
    return false;
  }
  into = std::move(result.value);
  return true;
}

// If books succeed and chapters fail, the result holds the books and the failure, and jobs are not
// tried.
LibraryLists readLists(NativeEngine& engine) {
  LibraryLists lists;
  if (!readInto(lists.books, lists.failure, [&engine] { return books(engine); })) return lists;
  if (!readInto(lists.chapters, lists.failure, [&engine] { return chapters(engine); })) return lists;
  readInto(lists.jobs, lists.failure, [&engine] { return renderJobs(engine); });
  return lists;
}

}  // namespace

// Fills only the hooks the environment left empty, so the rest of the class can call them without
// checking.
SessionController::SessionController(StudioModel& studio, StudioEnvironment environment, EnginePools pools)
    : studio_(studio), environment_(std::move(environment)), pools_(pools) {
  if (!environment_.timers) environment_.timers = std::make_shared<RealSessionTimers>();
  if (!environment_.uuid) environment_.uuid = [] { return platform::Uuid::make(); };
  if (!environment_.closeEngine) environment_.closeEngine = [](NativeEngine& engine) { engine.close(); };
  if (!environment_.makeEngine) {
    environment_.makeEngine = [](const std::string& database, const std::filesystem::path& root) {
      NativeEngineOptions options;
      options.log = [](const std::string& line) { EngineLog::write(line); };
      return std::make_shared<NativeEngine>(database, root, std::move(options));
    };
  }
  if (!environment_.defaultMediaDirectory) {
    environment_.defaultMediaDirectory = [] { return platform::AppFolders::defaultMediaDirectory().string(); };
  }
  sessionGeneration_ = environment_.uuid();
}

SessionController::~SessionController() = default;

void SessionController::shutDown() {
  // Cancelling wakes the coroutines that sleep in the heartbeat or in a waiting start, and they
  // then end.
  for (auto* control : {heartbeat_.get(), startTask_.get()}) {
    if (control) control->cancel();
  }
  studio_.renders().scheduler().stop();
  // An open library is given back when the model goes; a stop already closing it finishes first.
  if (engine_ && !stopping_) {
    // The work holds its own engine pointer and a copy of the close function and does not refer to
    // this object, which may be gone before it runs.
    pools_.shortCalls->start([engine = engine_, close = environment_.closeEngine] { close(*engine); });
  }
}

void SessionController::setStatus(const std::string& status) {
  if (status_ == status) return;
  status_ = status;
  emit changed();
}

// After a lost connection the engine can still be open: this is then false while isRunning() stays
// true, so start() is refused until the old engine has been closed.
bool SessionController::isConnected() const { return engine_ && !starting_ && !stopping_ && !connectionLost_; }

bool SessionController::isRunning() const { return engine_ || starting_ || stopping_; }

// For use after a wait: true only if the same engine is still the session's and still usable.
bool SessionController::current(const std::shared_ptr<NativeEngine>& engine) const {
  return engine_ == engine && isConnected();
}

void SessionController::start(const std::string& database) {
  if (isRunning() || studio_.relocatingMedia()) return;
  activeDatabase_ = trimmed(database);
  const std::string mediaDirectory = studio_.mediaDirectory();
  // The default folder is not checked. Any other must exist already, so a missing drive stops the
  // start before an engine is made. With the error code, a failed check counts as missing and does
  // not throw.
  if (mediaDirectory != environment_.defaultMediaDirectory()) {
    std::error_code ec;
    if (!std::filesystem::exists(mediaDirectory, ec)) {
      studio_.setError(
          std::string("The selected media folder is unavailable. Reconnect its drive before starting the engine."));
      return;
    }
  }
  studio_.setError(std::nullopt);
  connectionLost_ = false;
  starting_ = true;
  status_ = "Opening local SQLite library\u2026";
  // The coroutine gets its own copy to compare with the member after each wait; a difference means
  // a stop or a newer start has taken over.
  const std::string generation = environment_.uuid();
  sessionGeneration_ = generation;
  engine_ = environment_.makeEngine(activeDatabase_, std::filesystem::path(mediaDirectory));
  startTask_ = std::make_shared<TaskControl>();
  emit changed();
  runStart(engine_, generation, startTask_);
}

QCoro::Task<> SessionController::runStart(std::shared_ptr<NativeEngine> engine, std::string generation,
                                          std::shared_ptr<TaskControl> control) {
  QPointer<SessionController> self(this);
  auto timers = environment_.timers;
  // Set once for all attempts, so retries share the 40 seconds.
  const double deadline = timers->now() + leaseWaitLimit;
  for (;;) {
    auto connected = co_await awaitEngine(this, pools_.shortCalls, engine, connectEngine);
    if (connected.dropped) {
      // Nobody is left to run the session: give the lease back.
      if (connected.value) QThreadPool::globalInstance()->start([engine] { engine->close(); });
      co_return;
    }
    if (connected.ok()) {
      // The connect succeeded after the session was stopped. The engine is closed again and the
      // session's state is left to its new owner.
      if (sessionGeneration_ != generation) {
        auto closing = closeOnly(engine);
        co_await closing;
        co_return;
      }
      auto readying = ready(engine);
      co_await readying;
      co_return;
    }
    const CallFailure failure = *connected.failure;
    // Only a lease held elsewhere is worth another try; other failures end the start at once, as
    // do a replaced generation and a passed deadline.
    if (failure.kind != CallFailure::Kind::leaseBusy || sessionGeneration_ != generation || timers->now() >= deadline) {
      auto failing = startFailed(engine, generation, failure.message);
      co_await failing;
      co_return;
    }
    const double seconds = failure.secondsLeft;
    setStatus(fmt::format("Waiting for the previous Vellumbright session to release the library (about {} s)\u2026",
                          static_cast<long long>(std::ceil(seconds)) + 1));
    // With 12.3 s left the status says 14 s, but the sleep is 5 s, so a lease released early is
    // noticed soon. With 2 s left it sleeps 3 s, just past the expiry.
    auto sleeping = timers->sleep(std::min(seconds + 1, 5.0), control);
    const bool slept = co_await sleeping;
    if (!self) co_return;
    if (!slept || sessionGeneration_ != generation) {
      auto failing = startFailed(engine, generation, "The engine start was cancelled.");
      co_await failing;
      co_return;
    }
  }
}

QCoro::Task<> SessionController::startFailed(std::shared_ptr<NativeEngine> engine, std::string generation,
                                             std::string message) {
  QPointer<SessionController> self(this);
  // Closing comes before `starting_` is cleared, so no new start can open the library while this
  // engine still has it.
  auto closing = closeOnly(engine);
  co_await closing;
  // A stale attempt closes only its own engine: a stop or a newer start owns the session now.
  if (!self || sessionGeneration_ != generation) co_return;
  if (engine_ == engine) engine_.reset();
  starting_ = false;
  // Assigned directly, not through setStatus, so the single signal below announces all the changed
  // fields together.
  status_ = "Connection failed";
  startTask_.reset();
  emit changed();
  studio_.setError(message);
  studio_.record(message);
}

QCoro::Task<> SessionController::ready(std::shared_ptr<NativeEngine> engine) {
  // Must come first: isConnected() is false while starting, and refresh() would throw away what it
  // read.
  starting_ = false;
  status_ = "Native engine ready";
  startTask_.reset();
  studio_.costs.attach(engine);
  emit changed();
  studio_.record("Native engine connected. No Node process or local web server.");
  // Nothing throttles a background loop on Linux: the activity assertion is only remembered.
  napGuard_ = "Keeping the Vellumbright engine's database lease current";
  heartbeat_ = std::make_shared<TaskControl>();
  // Not awaited: the heartbeat goes on by itself beside the first load until its control is
  // cancelled or the connection is lost.
  runHeartbeat(engine, heartbeat_);
  studio_.renders().scheduler().start(engine, sessionGeneration_);
  QPointer<SessionController> self(this);
  co_await refresh();
  if (!self) co_return;
  auto takeAudio = studio_.media().loadTakeAudio();
  co_await takeAudio;
}

QCoro::Task<> SessionController::runHeartbeat(std::shared_ptr<NativeEngine> engine,
                                              std::shared_ptr<TaskControl> control) {
  QPointer<SessionController> self(this);
  auto timers = environment_.timers;
  if (control->isCancelled()) co_return;
  // Counts failures in a row; a good check sets it back to 0.
  int failures = 0;
  double wait = beatInterval;
  for (;;) {
    // Sleeps before the first beat too, so that beat comes 8 seconds after the session became
    // ready.
    auto sleeping = timers->sleep(wait, control);
    const bool slept = co_await sleeping;
    if (!self || !slept || control->isCancelled()) co_return;
    auto beaten = co_await awaitEngine(this, pools_.shortCalls, engine, beat);
    if (beaten.dropped) co_return;
    if (!beaten.ok()) {
      const CallFailure failure = *beaten.failure;
      // A lost lease ends the session without retries, unlike a database that merely fails to
      // answer. If a stop has already cancelled this loop, nothing is reported.
      if (failure.kind == CallFailure::Kind::leaseLost) {
        if (!control->isCancelled()) loseConnection(failure.message);
        co_return;
      }
      if (control->isCancelled()) co_return;
      failures += 1;
      setStatus(fmt::format("Database not responding \u2014 retrying ({})\u2026", failures));
      studio_.record(fmt::format("Database check {} failed: {}", failures, failure.message));
      if (failures >= lostAfterFailures) {
        loseConnection("The SQLite library has not responded for about two minutes (" + failure.message +
                       "). Check that your media folder is available and writable, then start the engine again.");
        co_return;
      }
      if (control->isCancelled()) co_return;
      wait = retryInterval;
      continue;
    }
    if (failures > 0) {
      setStatus("Native engine ready");
      studio_.setError(std::nullopt);
      studio_.record(
          fmt::format("Database connection restored after {} missed check{}.", failures, failures == 1 ? "" : "s"));
    }
    // The render job list is read again after each good beat. A failure here does not count as a
    // missed check, so it cannot end the session.
    auto jobs = co_await awaitEngine(this, pools_.shortCalls, engine, &vb::renderJobs);
    if (jobs.dropped) co_return;
    if (jobs.ok()) {
      studio_.setRenderJobs(std::move(*jobs.value));
    } else {
      const std::string line = "Render job list will retry: " + jobs.failure->message;
      const auto& activity = studio_.activity();
      // A list that keeps failing is noted once, not after every beat, as long as nothing else was
      // recorded in between.
      if (activity.empty() || activity.back() != line) studio_.record(line);
    }
    if (control->isCancelled()) co_return;
    failures = 0;
    wait = beatInterval;
  }
}

void SessionController::stop() {
  // Checked before anything is changed, so a refused stop leaves the session running as it was.
  if (studio_.busy()) {
    studio_.setError(std::string("Wait for the current import, export or render to finish before stopping."));
    return;
  }
  if (!engine_) return;
  studio_.costs.detach();
  stopping_ = true;
  starting_ = false;
  if (heartbeat_) heartbeat_->cancel();
  heartbeat_.reset();
  studio_.renders().scheduler().stop();
  napGuard_.reset();
  // A start still waiting for the lease wakes now and finds its generation replaced.
  if (startTask_) startTask_->cancel();
  startTask_.reset();
  sessionGeneration_ = environment_.uuid();
  studio_.media().stopTakeAudio();
  emit changed();
  // Not awaited: stop() returns with `stopping_` set, and the session counts as running until the
  // close has finished.
  closeSession(engine_);
}

QCoro::Task<> SessionController::closeSession(std::shared_ptr<NativeEngine> engine) {
  auto closed = co_await awaitEngine(this, pools_.shortCalls, engine, environment_.closeEngine);
  if (closed.dropped) co_return;
  // Dropped only after the close call has come back, even if it failed, so the studio is not stuck
  // in the stopping state.
  engine_.reset();
  stopping_ = false;
  status_ = "Engine stopped";
  emit changed();
  studio_.record("Native engine disconnected. SQLite library closed.");
}

// Leaves the session's state untouched and ignores a failed close, so an outdated start can use it
// too.
QCoro::Task<> SessionController::closeOnly(std::shared_ptr<NativeEngine> engine) {
  co_await awaitEngine(this, pools_.shortCalls, engine, environment_.closeEngine);
}

void SessionController::loseConnection(const std::string& message) {
  // Set before the signal so that views already find the session disconnected, even when the
  // engine has to stay open for now.
  connectionLost_ = true;
  status_ = "Database connection lost";
  emit changed();
  studio_.setError(message);
  studio_.record("Engine stopping: " + message);
  // While the studio is busy the engine stays open; ScriptController::endRun calls stop() once a
  // run is over.
  if (!studio_.busy()) stop();
}

QCoro::Task<> SessionController::refresh() {
  if (!engine_) co_return;
  auto engine = engine_;
  // If refresh 2 starts while 1 is still reading, 1 finds the counter at 2 when it returns and
  // drops its lists.
  const std::uint64_t refresh = ++refreshes_;
  auto reading = awaitEngine(this, pools_.shortCalls, engine, &readLists);
  auto read = co_await reading;
  // A read from a session that was lost or stopped meanwhile reports nothing, and neither does
  // one overtaken by a later refresh, whose lists are newer.
  if (read.dropped || !current(engine) || refresh != refreshes_) co_return;
  if (!read.ok()) {
    studio_.setError(read.failure ? read.failure->message : std::string("The engine operation failed."));
    co_return;
  }
  // What was read before a failure stays in place, as if each list had been reloaded on its own.
  LibraryLists& lists = *read.value;
  if (lists.books) studio_.setBooks(std::move(*lists.books));
  if (lists.chapters) studio_.setChapters(std::move(*lists.chapters));
  if (lists.jobs) studio_.setRenderJobs(std::move(*lists.jobs));
  if (lists.failure) {
    studio_.setError(lists.failure->message);
    co_return;
  }
  // Reached only when all three lists were read; after a failure the takes are not reloaded.
  if (studio_.selectedChapterID()) co_await studio_.loadTakes();
}

}  // namespace vb

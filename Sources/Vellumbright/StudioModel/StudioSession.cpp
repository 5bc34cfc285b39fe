// The studio session: opening a library under its writer lease, waiting for a previous
// session's lease, and the heartbeat that keeps the lease alive.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <QPointer>
#include <QThreadPool>
#include <fmt/format.h>

#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

constexpr double leaseWaitLimit = 40.0;
constexpr double beatInterval = 8.0;
constexpr double retryInterval = 5.0;
constexpr int lostAfterFailures = 24;

std::string trimmed(const std::string& text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

}  // namespace

void StudioModel::start(const std::string& database) {
  if (isRunning() || relocatingMedia_) return;
  activeDatabase_ = trimmed(database);
  if (mediaDirectory_ != environment_.defaultMediaDirectory()) {
    std::error_code ec;
    if (!std::filesystem::exists(mediaDirectory_, ec)) {
      setError(std::string("The selected media folder is unavailable. Reconnect its drive before starting the engine."));
      return;
    }
  }
  error_.reset();
  connectionLost_ = false;
  starting_ = true;
  status_ = "Opening local SQLite library\u2026";
  const std::string generation = newToken();
  sessionGeneration_ = generation;
  engine_ = environment_.makeEngine(activeDatabase_, std::filesystem::path(mediaDirectory_));
  startTask_ = std::make_shared<TaskControl>();
  emit changed();
  runStart(engine_, generation, startTask_);
}

QCoro::Task<> StudioModel::runStart(std::shared_ptr<NativeEngine> engine, std::string generation,
                                    std::shared_ptr<TaskControl> control) {
  QPointer<StudioModel> self(this);
  auto timers = environment_.timers;
  const double deadline = timers->now() + leaseWaitLimit;
  for (;;) {
    // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
    auto pending6 = callEngine(shortCalls_, [engine] { engine->connect(); });
    auto connected = co_await pending6;
    if (!self) {
      // Nobody is left to run the session: give the lease back.
      if (connected.ok()) QThreadPool::globalInstance()->start([engine] { engine->close(); });
      co_return;
    }
    if (connected.ok()) {
      if (sessionGeneration_ != generation) {
        // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
        auto pending7 = closeOnly(engine);
        co_await pending7;
        co_return;
      }
      // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
      auto pending8 = ready(engine);
      co_await pending8;
      co_return;
    }
    const CallFailure failure = *connected.failure;
    if (failure.kind != CallFailure::Kind::leaseBusy || sessionGeneration_ != generation ||
        timers->now() >= deadline) {
      // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
      auto pending9 = startFailed(engine, generation, failure.message);
      co_await pending9;
      co_return;
    }
    const double seconds = failure.secondsLeft;
    setStatus(fmt::format("Waiting for the previous Vellumbright session to release the library (about {} s)\u2026",
                          static_cast<long long>(std::ceil(seconds)) + 1));
    // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
    auto pending10 = timers->sleep(std::min(seconds + 1, 5.0), control);
    const bool slept = co_await pending10;
    if (!self) co_return;
    if (!slept || sessionGeneration_ != generation) {
      // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
      auto pending11 = startFailed(engine, generation, "The engine start was cancelled.");
      co_await pending11;
      co_return;
    }
  }
}

QCoro::Task<> StudioModel::startFailed(std::shared_ptr<NativeEngine> engine, std::string generation,
                                       std::string message) {
  QPointer<StudioModel> self(this);
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending12 = closeOnly(engine);
  co_await pending12;
  // A stale attempt closes only its own engine: a stop or a newer start owns the model now.
  if (!self || sessionGeneration_ != generation) co_return;
  if (engine_ == engine) engine_.reset();
  starting_ = false;
  error_ = message;
  status_ = "Connection failed";
  startTask_.reset();
  emit changed();
  record(message);
}

QCoro::Task<> StudioModel::ready(std::shared_ptr<NativeEngine> engine) {
  starting_ = false;
  status_ = "Native engine ready";
  startTask_.reset();
  costs.attach(engine);
  emit changed();
  record("Native engine connected. No Node process or local web server.");
  // Nothing throttles a background loop on Linux: the activity assertion is only remembered.
  napGuard_ = "Keeping the Vellumbright engine's database lease current";
  heartbeat_ = std::make_shared<TaskControl>();
  runHeartbeat(engine, heartbeat_);
  co_await refresh();
}

QCoro::Task<> StudioModel::runHeartbeat(std::shared_ptr<NativeEngine> engine, std::shared_ptr<TaskControl> control) {
  QPointer<StudioModel> self(this);
  auto timers = environment_.timers;
  if (control->isCancelled()) co_return;
  int failures = 0;
  double wait = beatInterval;
  for (;;) {
    // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
    auto pending13 = timers->sleep(wait, control);
    const bool slept = co_await pending13;
    if (!self || !slept || control->isCancelled()) co_return;
    // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
    auto pending14 = callEngine(shortCalls_, [engine] { engine->heartbeat(); });
    auto beat = co_await pending14;
    if (!self) co_return;
    if (!beat.ok()) {
      const CallFailure failure = *beat.failure;
      if (failure.kind == CallFailure::Kind::leaseLost) {
        if (!control->isCancelled()) loseConnection(failure.message);
        co_return;
      }
      if (control->isCancelled()) co_return;
      failures += 1;
      setStatus(fmt::format("Database not responding \u2014 retrying ({})\u2026", failures));
      record(fmt::format("Database check {} failed: {}", failures, failure.message));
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
      setError(std::nullopt);
      record(fmt::format("Database connection restored after {} missed check{}.", failures, failures == 1 ? "" : "s"));
    }
    // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
    auto pending15 = callEngine(shortCalls_, [engine] { return vb::renderJobs(*engine); });
    auto jobs = co_await pending15;
    if (!self) co_return;
    if (jobs.ok()) {
      renderJobs_ = std::move(*jobs.value);
      emit changed();
    } else {
      const std::string line = "Render job list will retry: " + jobs.failure->message;
      if (activity_.empty() || activity_.back() != line) record(line);
    }
    if (control->isCancelled()) co_return;
    failures = 0;
    wait = beatInterval;
  }
}

}  // namespace vb

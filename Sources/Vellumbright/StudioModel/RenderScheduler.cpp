#include "Vellumbright/StudioModel/RenderScheduler.hpp"

#include <QPointer>

#include "Vellumbright/Settings/RenderServerModel.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/StalledServers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Bridge/NativeVideoPolling.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

void recordOnce(StudioModel& studio, const std::string& line) {
  const auto& activity = studio.activity();
  if (activity.empty() || activity.back() != line) studio.record(line);
}

}  // namespace

RenderScheduler::RenderScheduler(StudioModel& studio, RenderController& renders, RenderCalls calls)
    : studio_(studio), renders_(renders), calls_(std::move(calls)) {
  if (!calls_.pump) {
    calls_.pump = [](NativeEngine& engine, const NativeRenderConfiguration& configuration,
                     const NativeRenderTransport& transport) { return pumpRenderQueue(engine, configuration, transport); };
  }
  if (!calls_.poll) {
    calls_.poll = [](NativeEngine& engine, const NativeRenderConfiguration& configuration) {
      return pollVideoJobs(engine, configuration,
                           [](const std::string& account) { return NativeSecrets::read(account); }, {}, {});
    };
  }
}

RenderScheduler::~RenderScheduler() { stop(); }

void RenderScheduler::start(std::shared_ptr<NativeEngine> engine, std::string generation) {
  stop();
  pumping_ = std::make_shared<TaskControl>();
  polling_ = std::make_shared<TaskControl>();
  runPumps(engine, generation, pumping_);
  runPolls(engine, generation, polling_);
}

void RenderScheduler::stop() {
  if (pumping_) pumping_->cancel();
  if (polling_) polling_->cancel();
  pumping_.reset();
  polling_.reset();
}

QCoro::Task<> RenderScheduler::runPumps(std::shared_ptr<NativeEngine> engine, std::string generation,
                                        std::shared_ptr<TaskControl> control) {
  QPointer<RenderScheduler> self(this);
  auto timers = studio_.sharedTimers();
  for (;;) {
    if (control->isCancelled()) co_return;
    auto sleeping = timers->sleep(pumpInterval, control);
    const bool slept = co_await sleeping;
    if (!self || !slept || control->isCancelled() || studio_.session().generation() != generation) co_return;
    auto stage = studio_.takeWindow().refreshStageScenes();
    co_await stage;
    if (!self || control->isCancelled()) co_return;
    const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
    const NativeRenderTransport transport;
    auto pumped = co_await awaitEngine(this, renders_.renderPool(), engine, calls_.pump, configuration, transport);
    if (pumped.dropped || !self || control->isCancelled()) co_return;
    if (!pumped.ok()) {
      recordOnce(studio_, "Render scheduler will retry: " + pumped.failure->message);
      continue;
    }
    const bool completed = *pumped.value;
    auto stalled = renders_.stalled().handleStalledServers(engine);
    co_await stalled;
    if (!self) co_return;
    studio_.raiseQueueRevision();
    auto states = renders_.refreshTakeRenderStates();
    co_await states;
    if (!self) co_return;
    if (completed) {
      auto reload = studio_.takeWindow().reloadWindowScenesAndVideo();
      co_await reload;
      if (!self) co_return;
    }
  }
}

QCoro::Task<> RenderScheduler::runPolls(std::shared_ptr<NativeEngine> engine, std::string generation,
                                        std::shared_ptr<TaskControl> control) {
  QPointer<RenderScheduler> self(this);
  auto timers = studio_.sharedTimers();
  for (;;) {
    if (control->isCancelled()) co_return;
    auto sleeping = timers->sleep(pollInterval, control);
    const bool slept = co_await sleeping;
    if (!self || !slept || control->isCancelled() || studio_.session().generation() != generation) co_return;
    const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
    auto polled = co_await awaitEngine(this, renders_.renderPool(), engine, calls_.poll, configuration);
    if (polled.dropped || !self || control->isCancelled()) co_return;
    if (!polled.ok()) {
      recordOnce(studio_, "Legacy video check will retry: " + polled.failure->message);
      continue;
    }
    if (!*polled.value) continue;
    studio_.raiseQueueRevision();
    auto reload = studio_.takeWindow().reloadWindowAndScenes();
    co_await reload;
  }
}

}  // namespace vb

#include "Vellumbright/StudioModel/RenderController.hpp"

#include <algorithm>
#include <set>

#include <QPointer>
#include <QThreadPool>
#include <fmt/format.h>

#include "Platform/Uuid.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/Settings/RenderServerModel.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/RenderScheduler.hpp"
#include "Vellumbright/StudioModel/StalledServers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeRenderEstimates.hpp"
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderHalt.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSoundDirections.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "Platform/Http.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {
namespace {

constexpr const char* startFirst = "Start the engine first.";

template <class T>
[[noreturn]] void rethrow(const EngineReply<T>& reply) {
  if (reply.dropped) throw NativeFailure("The studio closed before the operation finished.");
  throw NativeFailure(reply.failure ? reply.failure->message : std::string("The engine operation failed."));
}

template <class T>
T valueOf(EngineReply<T>& reply) {
  if (!reply.ok()) rethrow(reply);
  return std::move(*reply.value);
}

bool runQueueAction(NativeEngine& engine, const RenderController::QueueAction& action,
                    const NativeRenderConfiguration& configuration) {
  using Kind = RenderController::QueueAction::Kind;
  const NativeRenderTransport transport;
  switch (action.kind) {
    case Kind::resubmit: moveServerJobs(engine, action.serverID, "resubmit", configuration, transport); break;
    case Kind::requeue: moveServerJobs(engine, action.serverID, "requeue", configuration, transport); break;
    case Kind::resetSpeed: resetQueueSpeed(engine); break;
    case Kind::halt: haltAllRendering(engine, configuration, transport); break;
    case Kind::resume: resumeRendering(engine); break;
    case Kind::deleteHistory: deleteRenderHistory(engine, action.chapterID, action.scope); break;
    case Kind::cancel: cancelRender(engine, action.jobID, configuration, transport); break;
    case Kind::reconnect: reconnectRender(engine, action.jobID, action.promptID, action.linkServer); break;
  }
  return true;
}

}  // namespace

RenderController::RenderController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools)
    : studio_(studio), shortCalls_(pools.shortCalls), renderPool_(new QThreadPool(this)), uuid_(environment.uuid) {
  renderPool_->setMaxThreadCount(4);
  if (!uuid_) uuid_ = [] { return platform::Uuid::makeLower(); };
  stalled_ = std::make_unique<StalledServers>(studio, pools);
  scheduler_ = std::make_unique<RenderScheduler>(studio, *this, environment.renderCalls);
}

RenderController::~RenderController() {
  scheduler_->stop();
  renderPool_->waitForDone();
}

void RenderController::setRenderReview(std::optional<RenderReviewRequest> request) {
  renderReview_ = std::move(request);
  emit studio_.renderReviewChanged();
  emit changed();
}

std::shared_ptr<NativeEngine> RenderController::guardedEngine() const {
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) throw NativeFailure(startFirst);
  return engine;
}

// ---- Review requests

QCoro::Task<std::optional<RenderController::RenderReviewRequest>> RenderController::renderReviewRequest(
    std::vector<std::string> takeIDs) {
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return std::nullopt;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  if (takeIDs.empty()) co_return std::nullopt;
  const std::string query;
  auto listed = co_await awaitEngine(this, shortCalls_, engine, &vb::filterTakes, chapterID, query);
  if (listed.dropped) co_return std::nullopt;
  const std::set<std::string> wanted(takeIDs.begin(), takeIDs.end());
  RenderReviewRequest request;
  if (listed.ok()) {
    for (const Take& take : *listed.value) {
      if (wanted.count(take.id)) request.takeIDs.push_back(take.id);
    }
  }
  if (request.takeIDs.empty()) co_return std::nullopt;
  request.id = uuid_();
  co_return request;
}

QCoro::Task<> RenderController::reviewRender(std::vector<std::string> takeIDs, bool stage) {
  QPointer<RenderController> self(this);
  auto asking = renderReviewRequest(std::move(takeIDs));
  auto request = co_await asking;
  if (!self || !request) co_return;
  request->stage = stage;
  setRenderReview(std::move(request));
}

QCoro::Task<std::vector<NativeRenderItem>> RenderController::prepareRenderSoundDirections(
    std::vector<NativeRenderItem> items, NativeRenderOptions options) {
  // No guided tour exists yet, so the directions are always prepared.
  auto [engine, chapterID] = studio_.connectedEngine();
  const auto& environment = studio_.session().environment();
  NativeScriptModels::Credentials credentials = environment.scriptCredentials;
  if (!credentials) credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  NativeScriptModels::Send send = environment.scriptSend;
  if (!send) send = [](const platform::HttpRequest& request) { return NativeScriptModels::defaultSend(request); };
  auto prepared = co_await awaitEngine(
      this, renderPool_, engine,
      [](NativeEngine& e, const std::string& c, const std::vector<NativeRenderItem>& i, const NativeRenderOptions& o,
         const NativeScriptModels::Credentials& k, const NativeScriptModels::Send& s) {
        return vb::prepareRenderSoundDirections(e, c, i, o, k, s);
      },
      chapterID, items, options, credentials, send);
  co_return valueOf(prepared);
}

// ---- Queueing

QCoro::Task<bool> RenderController::enqueueRenders(std::vector<NativeRenderItem> items, NativeRenderOptions options,
                                                   std::string target) {
  QPointer<RenderController> self(this);
  auto [engine, chapterID] = studio_.connectedEngine();
  // Settings changed while the cost question is open do not change what was priced.
  const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
  const std::string effective = target.empty() ? configuration.active : target;
  std::vector<NativeRenderServer> candidates;
  if (effective.empty()) {
    for (const auto& server : configuration.servers) {
      if (server.enabled) candidates.push_back(server);
    }
  } else {
    candidates = configuration.candidates(effective);
  }
  const std::map<std::int64_t, double> hourly = studio_.costs.vastHourly();
  const bool dezeZeriv = std::any_of(candidates.begin(), candidates.end(), [](const NativeRenderServer& server) {
    return server.provider == std::string(NativeDezeZeriv::provider);
  });
  std::vector<std::string> anchors;
  std::vector<std::string> takeIDs;
  for (const auto& item : items) {
    anchors.push_back("take:" + item.takeID);
    takeIDs.push_back(item.takeID);
  }
  std::optional<std::string> aspect;
  if (!options.aspect.empty()) aspect = options.aspect;
  EngineReply<NativeCostEstimate> estimate;
  if (dezeZeriv) {
    const std::optional<std::string> stored;
    estimate = co_await awaitEngine(
        this, shortCalls_, engine,
        [](NativeEngine& e, const std::string& c, const std::vector<std::string>& t, const std::optional<std::string>& m,
           const std::optional<std::string>& r, const std::optional<std::string>& a, const std::optional<std::string>& s) {
          return vb::estimateDezeZerivRenders(e, c, t, m, r, a, s, [](const platform::HttpRequest& request) { return platform::Http::send(request); });
        },
        chapterID, takeIDs, options.cloudModel, options.cloudResolution, aspect, stored);
  } else {
    estimate = co_await awaitEngine(this, shortCalls_, engine, &vb::estimateRenders, chapterID, takeIDs, candidates,
                                    hourly, options.cloudModel, options.cloudResolution);
  }
  if (estimate.dropped || !self) co_return false;
  if (!estimate.ok()) {
    studio_.setError(estimate.failure->message);
    co_return false;
  }
  const QRect anchor = CostAnchors::anchor(anchors);
  auto confirming = studio_.costs.confirm(std::move(*estimate.value), true, anchor);
  const std::optional<NativeMeterContext> context = co_await confirming;
  if (!self || !context) co_return false;
  auto enqueued = co_await awaitEngine(
      this, shortCalls_, engine,
      [](NativeEngine& e, const std::string& c, const std::vector<NativeRenderItem>& i, const NativeRenderOptions& o,
         const std::string& t, const NativeRenderConfiguration& k, const std::optional<std::string>& run) {
        return vb::enqueueRenders(e, c, i, o, t, k, run);
      },
      chapterID, items, options, target, configuration, context->runID);
  const std::vector<std::string> jobIDs = valueOf(enqueued);
  if (!self) co_return true;
  studio_.record(fmt::format("{} take(s) added to the render queue.", jobIDs.size()));
  std::set<std::string> selected = studio_.selectedTakeIDs();
  for (const auto& id : takeIDs) selected.erase(id);
  studio_.setSelectedTakeIDs(std::move(selected));
  auto pumping = pumpNow(studio_.renderServers.configuration());
  co_await pumping;
  if (!self) co_return true;
  auto refreshing = refreshQueue();
  co_await refreshing;
  co_return true;
}

QCoro::Task<> RenderController::pumpNow(NativeRenderConfiguration configuration) {
  auto engine = studio_.session().engine();
  if (!engine) co_return;
  const NativeRenderTransport transport;
  const auto& pump = scheduler_->calls().pump;
  co_await awaitEngine(this, renderPool_, engine, pump, configuration, transport);
}

QCoro::Task<> RenderController::refreshQueue() {
  studio_.raiseQueueRevision();
  auto refreshing = refreshTakeRenderStates();
  co_await refreshing;
}

QCoro::Task<> RenderController::refreshTakeRenderStates() {
  auto engine = studio_.session().engine();
  const auto chapterID = studio_.selectedChapterID();
  if (engine && studio_.isConnected() && chapterID) {
    auto states = co_await awaitEngine(this, shortCalls_, engine, &vb::takeRenderStates, *chapterID);
    if (!states.ok() || studio_.selectedChapterID() != chapterID) co_return;
    if (*states.value == takeRenderStates_) co_return;
    takeRenderStates_ = std::move(*states.value);
    emit studio_.renderStatesChanged();
    emit changed();
    co_return;
  }
  if (takeRenderStates_.empty()) co_return;
  takeRenderStates_.clear();
  emit studio_.renderStatesChanged();
  emit changed();
}

QCoro::Task<> RenderController::saveTakePrompt(std::string takeID, std::string prompt) {
  QPointer<RenderController> self(this);
  auto [engine, chapterID] = studio_.connectedEngine();
  auto saved = co_await awaitEngine(this, shortCalls_, engine, &vb::saveTakePrompt, chapterID, takeID, prompt);
  valueOf(saved);
  if (!self) co_return;
  studio_.record("Render prompt saved to the take.");
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
}

QCoro::Task<> RenderController::cancelTakeRenders(NativeTakeRenderState state) {
  QPointer<RenderController> self(this);
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) co_return;
  if (state.jobIDs.empty()) {
    auto refreshing = refreshQueue();
    co_await refreshing;
    co_return;
  }
  int cancelled = 0;
  for (const std::string& jobID : state.jobIDs) {
    const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
    const NativeRenderTransport transport;
    auto reply = co_await awaitEngine(
        this, renderPool_, engine,
        [](NativeEngine& e, const std::string& j, const NativeRenderConfiguration& c, const NativeRenderTransport& t) {
          vb::cancelRender(e, j, c, t);
        },
        jobID, configuration, transport);
    if (reply.dropped || !self) co_return;
    if (reply.ok()) {
      ++cancelled;
    } else {
      studio_.setError(reply.failure->message);
    }
  }
  if (cancelled > 0) {
    studio_.record(state.phase == NativeTakeRenderState::Phase::queued ? "Removed the take from the render queue."
                                                                        : "Cancelled the take\u2019s render.");
  }
  auto refreshing = refreshQueue();
  co_await refreshing;
}

// ---- Queue window

QCoro::Task<NativeQueueStatus> RenderController::queueStatus() {
  auto engine = guardedEngine();
  const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
  auto status = co_await awaitEngine(this, shortCalls_, engine, &vb::renderQueueStatus, configuration);
  co_return valueOf(status);
}

QCoro::Task<std::vector<NativeRenderJobRecord>> RenderController::renderHistory(bool allChapters, std::string filter) {
  auto engine = guardedEngine();
  const std::optional<std::string> chapterID = allChapters ? std::nullopt : studio_.selectedChapterID();
  auto history = co_await awaitEngine(this, shortCalls_, engine, &vb::renderHistory, chapterID, filter);
  co_return valueOf(history);
}

QCoro::Task<std::vector<NativeRenderJobRecord>> RenderController::queuedRenders() {
  auto engine = guardedEngine();
  auto queued = co_await awaitEngine(this, shortCalls_, engine, &vb::queuedRenders);
  co_return valueOf(queued);
}

QCoro::Task<> RenderController::queueAction(QueueAction action) {
  auto engine = guardedEngine();
  const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
  auto done = co_await awaitEngine(this, renderPool_, engine, &runQueueAction, action, configuration);
  valueOf(done);
  studio_.raiseQueueRevision();
}

QCoro::Task<NativeMovedRenders> RenderController::moveQueuedRenders(std::vector<std::string> jobIDs,
                                                                    std::string target) {
  QPointer<RenderController> self(this);
  auto engine = guardedEngine();
  const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
  auto moved = co_await awaitEngine(this, shortCalls_, engine, &vb::moveQueuedRenders, jobIDs, target, configuration);
  const NativeMovedRenders counts = valueOf(moved);
  const std::string place = target.rfind("group:", 0) == 0 ? "group " + target.substr(6) : std::string("a server");
  studio_.record(fmt::format("Moved {} queued take{} to {}.", counts.moved, counts.moved == 1 ? "" : "s", place));
  auto pumping = pumpNow(configuration);
  co_await pumping;
  if (!self) co_return counts;
  auto refreshing = refreshQueue();
  co_await refreshing;
  co_return counts;
}

QCoro::Task<> RenderController::retargetRenderJobs(std::map<std::string, std::string> renames) {
  if (renames.empty()) co_return;
  auto engine = studio_.session().engine();
  if (!engine || !studio_.isConnected()) co_return;
  auto changed = co_await awaitEngine(this, shortCalls_, engine, &vb::retargetRenderJobs, renames);
  if (!changed.ok() || *changed.value < 1) co_return;
  const std::int64_t count = *changed.value;
  studio_.record(fmt::format("{} waiting render{} moved to the renamed group.", count, count == 1 ? "" : "s"));
  studio_.raiseQueueRevision();
}

QCoro::Task<> RenderController::validateRenderServers(NativeRenderConfiguration configuration) {
  const NativeRenderConfiguration current = studio_.renderServers.configuration();
  if (auto engine = studio_.session().engine()) {
    auto checked =
        co_await awaitEngine(this, shortCalls_, engine, &vb::validateRenderServerChanges, current, configuration);
    valueOf(checked);
    co_return;
  }
  std::set<std::string> kept;
  for (const auto& server : configuration.servers) kept.insert(server.id);
  for (const auto& server : current.servers) {
    if (!kept.count(server.id)) {
      throw NativeFailure("Start the engine before removing servers so unfinished jobs can be checked.");
    }
  }
}

}  // namespace vb

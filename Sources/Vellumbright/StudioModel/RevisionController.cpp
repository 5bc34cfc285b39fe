#include "Vellumbright/StudioModel/RevisionController.hpp"

#include <utility>

#include <QPointer>

#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"
#include "VellumbrightCore/ScriptMode/RevisionRuns.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

constexpr const char* preparing = "Preparing the revision\u2026";

std::string takes(std::size_t count) { return std::to_string(count) + (count == 1 ? " take" : " takes"); }

void decideNow(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
               const std::vector<std::string>& takeIDs, const bool& keep) {
  NativeScriptRevisions::decideScriptRevision(engine, chapterID, jobID, takeIDs, keep);
}

}  // namespace

RevisionController::RevisionController(StudioModel& studio)
    : studio_(studio), runner_(std::make_unique<PaidJobRunner>(studio, PaidJobKinds::scriptRevision)) {
  connect(runner_.get(), &PaidJobRunner::changed, this, [this] {
    emit revisionChanged();
    emit studio_.changed();
  });
}

// The runner stops a revision still running and waits for its thread.
RevisionController::~RevisionController() = default;

bool RevisionController::running() const { return runner_->running(); }

std::optional<NativeScriptProgress> RevisionController::revisionProgress() const {
  const auto status = runner_->status();
  if (!status) return std::nullopt;
  return status->progress;
}

std::optional<std::string> RevisionController::revisionFailure() const {
  const auto outcome = runner_->result();
  if (!outcome || !outcome->failed) return std::nullopt;
  return outcome->message;
}

std::int64_t RevisionController::revisionsChanged() const { return runner_->revision(); }

void RevisionController::setRevisionRequest(std::optional<ScriptRevisionRequest> request) {
  if (revisionRequest_ == request) return;
  revisionRequest_ = std::move(request);
  emit revisionChanged();
  emit studio_.changed();
}

void RevisionController::requestRevision(std::vector<std::string> takeIDs) {
  const auto& uuid = studio_.session().environment().uuid;
  setRevisionRequest(ScriptRevisionRequest{uuid ? uuid() : std::string(), std::move(takeIDs)});
}

void RevisionController::reviseTakes(const NativeRevisionRequest& request) {
  std::vector<std::string> anchors;
  for (const auto& id : request.takeIDs) anchors.push_back("take:" + id);
  run(true, anchors, request, std::nullopt);
}

void RevisionController::resumeRevision(const std::string& jobID) {
  run(false, {}, NativeRevisionRequest({}, {}, {}), jobID);
}

void RevisionController::stop() { runner_->stop(); }

void RevisionController::run(bool withEstimate, const std::vector<std::string>& anchors, NativeRevisionRequest request,
                             std::optional<std::string> jobID) {
  // A second revision is silently not started, and leaves the last failure as it is.
  if (runner_->running()) return;
  try {
    studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    runner_->setResult({}, PaidJobOutcome{failure.message, true});
    return;
  }

  const auto& environment = studio_.session().environment();
  NativeScriptModels::Credentials credentials = environment.scriptCredentials;
  if (!credentials) credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  const NativeScriptModels::Send injected = environment.scriptSend;

  PaidJobRunner::Job job;
  job.title = {preparing, NativeScriptProgress{"revise", preparing, std::nullopt, std::nullopt, std::nullopt}};
  job.anchors = anchors;
  if (withEstimate) {
    const std::size_t count = request.takeIDs.size();
    job.estimate = [title = "Revise " + takes(count), ids = request.takeIDs, model = request.model](
                       NativeEngine& engine, const std::string& chapterID) {
      return estimateWriting(engine, chapterID, title, ids, NativeCostStep::writing, model);
    };
  }
  job.work = [request = std::move(request), jobID = std::move(jobID), credentials, injected](
                 NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress,
                 std::stop_token stop) -> std::string {
    NativeScriptModels::Send send = injected;
    if (!send) send = NativeScriptModels::makeDefaultSend({}, NativeScriptModels::defaultWait(stop), stop);
    const NativeScriptRevisions::RevisionCalls calls{credentials, send, progress.script(), {}, stop};
    if (jobID) {
      NativeScriptRevisions::resumeScriptRevision(engine, chapterID, *jobID, calls);
    } else {
      NativeScriptRevisions::reviseTakes(engine, chapterID, request, calls);
    }
    return {};
  };
  runner_->start(std::move(job));
}

QCoro::Task<> RevisionController::decideRevision(std::string jobID, std::vector<std::string> takeIDs, bool keep) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<RevisionController> self(this);
  auto decided =
      co_await awaitEngine(this, studio_.pools().shortCalls, engine, &decideNow, chapterID, jobID, takeIDs, keep);
  if (decided.dropped) throw NativeFailure("The studio closed before the operation finished.");
  if (!decided.ok()) {
    throw NativeFailure(decided.failure ? decided.failure->message : std::string("The engine operation failed."));
  }
  runner_->raiseRevision();
  if (!keep) co_return;
  studio_.record("Saved script changes for " + takes(takeIDs.size()) + ".");
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
  if (!self) co_return;
  if (studio_.takeActions().filterActive()) {
    auto filtering = studio_.takeActions().applyTakeFilter();
    co_await filtering;
  }
}

}  // namespace vb

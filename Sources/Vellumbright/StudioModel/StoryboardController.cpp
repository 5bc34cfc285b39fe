#include "Vellumbright/StudioModel/StoryboardController.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <fmt/format.h>

#include "Platform/TaskContext.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardAccept.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardRuns.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

namespace vb {

namespace {

constexpr const char* stoppingText = "Stopping after the current storyboard\u2026";
constexpr const char* alreadyGenerating = "A storyboard is already generating.";

using Adjust = std::function<void(NativeStoryboardGeneration::Services&)>;

// The standard services of one engine call: keys from the keyring, every paid request sent once
// through the provider sender (a temporary failure is reported, never sent again).
NativeStoryboardGeneration::Services standardServices(const Adjust& adjust, StoryboardProgress progress) {
  NativeStoryboardGeneration::Services made;
  made.credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  made.send = [](const platform::HttpRequest& request) {
    platform::HttpRequest once = request;
    once.singleAttempt = true;
    return NativeHTTP::send(once);
  };
  made.progress = std::move(progress);
  if (adjust) adjust(made);
  return made;
}

// The expected number of boards for `takes` takes: six takes a board, at least one.
long long expectedBoards(long long takes) {
  return std::max(1LL, static_cast<long long>(std::ceil(static_cast<double>(takes) / 6.0)));
}

std::string counted(long long count, const std::string& word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

std::vector<std::string> takeAnchors(const std::vector<std::string>& takeIDs) {
  std::vector<std::string> anchors;
  anchors.reserve(takeIDs.size());
  for (const auto& id : takeIDs) anchors.push_back("take:" + id);
  return anchors;
}

PaidJobRunner::Estimate imagesEstimate(std::string title, long long count, const NativeStoryboardRequest& request) {
  return [title = std::move(title), count, model = request.model, quality = request.quality](
             NativeEngine& engine, const std::string& chapterID) {
    return estimateImages(engine, chapterID, title, count, model, quality);
  };
}

// The boards of a request drawn one after another; a stop is looked at before each board.
std::string drawBoards(NativeEngine& engine, const std::string& chapterID, const NativeStoryboardRequest& request,
                       const Adjust& adjust, const PaidJobProgress& progress, std::stop_token stop) {
  const auto boards = NativeStoryboardFrameChoice::batches(request.frames);
  const std::size_t total = boards.size();
  bool shortened = false;
  for (std::size_t i = 0; i < total; ++i) {
    if (stop.stop_requested()) {
      return fmt::format("Stopped after {} of {} storyboards. Review the saved boards, then accept to use them.", i,
                         total);
    }
    NativeStoryboardRequest board = request;
    board.frames = boards[i];
    // The chapter's style is saved once, with the first board.
    if (i > 0) board.saveChapterStyle = false;
    StoryboardProgress report = progress.text();
    if (total >= 2) report = regenerationProgress(i, total, std::move(report));
    NativeStoryboardOutcome outcome;
    try {
      outcome = vb::generateStoryboard(engine, chapterID, board, false, standardServices(adjust, std::move(report)));
    } catch (const NativeFailure& failure) {
      if (total == 1) throw;
      throw NativeFailure(fmt::format("{} of {} storyboards saved. ", i, total) + failure.message);
    } catch (const std::exception& failure) {
      if (total == 1) throw;
      throw NativeFailure(fmt::format("{} of {} storyboards saved. ", i, total) + failure.what());
    }
    shortened = shortened || outcome.shortened;
  }
  std::string message =
      total <= 1 ? "Storyboard ready. Review the board and extracted frames, then accept to use them."
                 : fmt::format("{} storyboards ready. Review each board and its extracted frames, then accept to use them.",
                               total);
  message += " Locked keyframes are preserved.";
  if (shortened) {
    message += " Long descriptive passages were shortened to fit the image API limit; review the submitted prompt.";
  }
  return message;
}

// Only the prompt, under the chapter's metering context (`carried`).
NativeStoryboardOutcome preparePrompt(NativeEngine& engine, const std::string& chapterID,
                                      const NativeStoryboardRequest& request, const TaskContext& carried,
                                      const NativeStoryboardGeneration::Services& services) {
  TaskContext::Scope scope(carried);
  return vb::generateStoryboard(engine, chapterID, request, true, services);
}

std::int64_t acceptAll(NativeEngine& engine, const std::string& chapterID, const std::string& boardID,
                       bool updatePrompt) {
  return vb::acceptStoryboard(engine, chapterID, boardID, std::nullopt, updatePrompt);
}

std::string failureText(const std::optional<CallFailure>& failure) {
  return failure ? failure->message : std::string("The engine operation failed.");
}

[[noreturn]] void throwDropped() { throw NativeFailure("The studio closed before the operation finished."); }

}  // namespace

StoryboardController::StoryboardController(StudioModel& studio)
    : studio_(studio),
      shortCalls_(studio.pools().shortCalls),
      longJobs_(studio.pools().longJobs),
      runner_(std::make_unique<PaidJobRunner>(studio, PaidJobKinds::storyboardWork)) {
  connect(runner_.get(), &PaidJobRunner::changed, this, &StoryboardController::changed);
  connect(runner_.get(), &PaidJobRunner::changed, this, &StoryboardController::storyboardJobChanged);
  connect(this, &StoryboardController::changed, &studio_, &StudioModel::changed);
}

StoryboardController::~StoryboardController() = default;

// ---- State

std::optional<std::string> StoryboardController::storyboardJob() const {
  if (preparing_) return preparing_;
  const auto status = runner_->status();
  if (!status) return std::nullopt;
  return status->text;
}

StoryboardDraft StoryboardController::storyboardDraft(const std::string& chapterID) const {
  return studio_.storyboardDraft(chapterID);
}

void StoryboardController::setPreparing(std::optional<std::string> text) {
  if (preparing_ == text) return;
  preparing_ = std::move(text);
  emit storyboardJobChanged();
  emit changed();
}

// ---- Jobs

void StoryboardController::run(PaidJobStatus title, std::optional<PaidJobRunner::Estimate> estimate,
                               std::vector<std::string> anchors, PaidJobRunner::Work work) {
  // A prompt being prepared holds the storyboard lock as a job does.
  if (preparing_) return;
  PaidJobRunner::Job job;
  job.title = std::move(title);
  job.estimate = std::move(estimate);
  job.anchors = std::move(anchors);
  job.work = std::move(work);
  job.afterRun = [this](PaidJobEnd end) -> QCoro::Task<> {
    if (studio_.selectedChapterID() != end.chapterID) co_return;
    auto refreshing = storyboardsChanged();
    co_await refreshing;
  };
  runner_->start(std::move(job));
}

void StoryboardController::generateStoryboard(NativeStoryboardRequest request) {
  const auto boards = static_cast<long long>(NativeStoryboardFrameChoice::batches(request.frames).size());
  const bool one = boards < 2;
  std::string title = one ? "Preparing storyboard\u2026" : fmt::format("Preparing {} storyboards\u2026", boards);
  std::string estimateTitle = one ? "Storyboard" : fmt::format("{} storyboards", boards);
  auto estimate = imagesEstimate(std::move(estimateTitle), boards, request);
  run({std::move(title), std::nullopt}, std::move(estimate), {},
      [request = std::move(request), adjust = adjustServices](NativeEngine& engine, const std::string& chapterID,
                                                              const PaidJobProgress& progress, std::stop_token stop) {
        return drawBoards(engine, chapterID, request, adjust, progress, stop);
      });
}

void StoryboardController::generateChapterStoryboards(NativeStoryboardRequest settings, std::string aspect,
                                                      bool autoAccept, bool overwrite,
                                                      std::optional<std::int64_t> takes) {
  // Without a number from the sheet, the chapter's listed takes stand in for it.
  long long count = 0;
  if (takes) {
    count = *takes;
  } else if (const auto chapter = studio_.selectedChapter()) {
    count = chapter->shots;
  }
  const long long boards = expectedBoards(count);
  auto estimate = imagesEstimate(fmt::format("Chapter storyboards (about {})", boards), boards, settings);
  run({"Preparing chapter storyboards\u2026", std::nullopt}, std::move(estimate), {},
      [settings = std::move(settings), aspect = std::move(aspect), autoAccept, overwrite, adjust = adjustServices](
          NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress, std::stop_token stop) {
        return vb::generateChapterStoryboards(engine, chapterID, settings, aspect, autoAccept, overwrite,
                                              standardServices(adjust, progress.text()), stop);
      });
}

void StoryboardController::generateTakeStoryboards(std::vector<std::string> takeIDs, NativeStoryboardRequest settings,
                                                   std::string aspect, bool autoAccept) {
  const auto count = static_cast<long long>(takeIDs.size());
  // No takes, nothing to price: the engine answers with what to choose.
  std::optional<PaidJobRunner::Estimate> estimate;
  if (count > 0) {
    const long long boards = expectedBoards(count);
    estimate = imagesEstimate(fmt::format("Keyframes for {} takes (about {} boards)", count, boards), boards, settings);
  }
  auto anchors = takeAnchors(takeIDs);
  run({"Preparing keyframe updates\u2026", std::nullopt}, std::move(estimate), std::move(anchors),
      [takeIDs = std::move(takeIDs), settings = std::move(settings), aspect = std::move(aspect), autoAccept,
       adjust = adjustServices](NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress,
                                std::stop_token stop) {
        return vb::generateTakeStoryboards(engine, chapterID, takeIDs, false, settings, aspect, autoAccept,
                                           standardServices(adjust, progress.text()), stop);
      });
}

void StoryboardController::regenerateStoryboards(std::vector<std::string> takeIDs, bool neighbours,
                                                 bool overwriteNeighbours, std::int64_t boards,
                                                 NativeStoryboardRequest settings, std::string aspect,
                                                 bool autoAccept) {
  const auto count = static_cast<long long>(takeIDs.size());
  auto estimate = imagesEstimate(counted(boards, "storyboard") + " for " + counted(count, "take"),
                                 std::max<long long>(1, boards), settings);
  auto anchors = takeAnchors(takeIDs);
  run({"Preparing storyboards\u2026", std::nullopt}, std::move(estimate), std::move(anchors),
      [takeIDs = std::move(takeIDs), neighbours, overwriteNeighbours, settings = std::move(settings),
       aspect = std::move(aspect), autoAccept, adjust = adjustServices](
          NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress, std::stop_token stop) {
        return vb::regenerateStoryboards(engine, chapterID, takeIDs, neighbours, overwriteNeighbours, settings, aspect,
                                         autoAccept, standardServices(adjust, progress.text()), stop);
      });
}

void StoryboardController::stop() {
  if (!runner_->running()) return;
  runner_->stop();
  // Later progress is dropped, so the notice stays until the job ends.
  runner_->setStatus("", PaidJobStatus{stoppingText, std::nullopt});
}

// ---- Awaited actions

QCoro::Task<std::string> StoryboardController::prepareStoryboardPrompt(NativeStoryboardRequest request) {
  auto [engine, chapterID] = studio_.connectedEngine();
  if (storyboardJob()) throw NativeFailure(alreadyGenerating);
  setPreparing("Preparing the storyboard prompt\u2026");
  QPointer<StoryboardController> self(this);
  // The prompt's language-model calls are billed to the chapter.
  NativeMeterContext context;
  context.chapterID = chapterID;
  const TaskContext carried = TaskContext::current().with(context);
  // Reports posted from the worker; the studio waits for its long-job pool before its
  // controllers go, so `this` outlives every post.
  StoryboardProgress progress = [this](const std::string& text) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          if (preparing_) setPreparing(text);
        },
        Qt::QueuedConnection);
  };
  const NativeStoryboardGeneration::Services services = standardServices(adjustServices, std::move(progress));
  auto calling = awaitEngine(this, longJobs_, engine, &preparePrompt, chapterID, request, carried, services);
  auto reply = co_await calling;
  if (!self || reply.dropped) throwDropped();
  setPreparing(std::nullopt);
  if (!reply.ok()) throw NativeFailure(failureText(reply.failure));
  co_return reply.value->report;
}

QCoro::Task<> StoryboardController::acceptStoryboard(std::string boardID, bool updatePrompt) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<StoryboardController> self(this);
  auto accepting = awaitEngine(this, shortCalls_, engine, &acceptAll, chapterID, boardID, updatePrompt);
  auto reply = co_await accepting;
  if (!self || reply.dropped) throwDropped();
  if (!reply.ok()) throw NativeFailure(failureText(reply.failure));
  studio_.record(fmt::format("Storyboard accepted: {} keyframe(s) selected. Locked keyframes preserved.",
                             *reply.value));
  auto refreshing = storyboardsChanged();
  co_await refreshing;
}

QCoro::Task<> StoryboardController::recutStoryboard(std::string boardID) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<StoryboardController> self(this);
  auto cutting = awaitEngine(this, shortCalls_, engine, &vb::recutStoryboard, chapterID, boardID);
  auto reply = co_await cutting;
  if (!self || reply.dropped) throwDropped();
  if (!reply.ok()) throw NativeFailure(failureText(reply.failure));
  studio_.record("Storyboard frames cut again: " + counted(*reply.value, "frame") +
                 " now match the panels drawn on the board.");
  auto refreshing = storyboardsChanged();
  co_await refreshing;
}

QCoro::Task<> StoryboardController::importStoryboard(std::filesystem::path file,
                                                     std::vector<NativeStoryboardFrameChoice> frames,
                                                     std::int64_t columns) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<StoryboardController> self(this);
  auto importing = awaitEngine(this, shortCalls_, engine, &vb::importStoryboard, chapterID, file, frames, columns);
  auto reply = co_await importing;
  if (!self || reply.dropped) throwDropped();
  if (!reply.ok()) throw NativeFailure(failureText(reply.failure));
  studio_.record("Storyboard split. Review the frames, then accept them for the selected takes.");
  auto refreshing = storyboardsChanged();
  co_await refreshing;
}

QCoro::Task<> StoryboardController::storyboardsChanged() {
  QPointer<StoryboardController> self(this);
  studio_.raiseStoryboardRevision();
  auto reload = studio_.takeWindow().reloadWindowScenesAndVideo();
  co_await reload;
}

}  // namespace vb

/*
 * Makes, edits and applies take keyframes, and runs the video replacement and the take lock. A
 * single keyframe is handed to the paid job runner as one job; a batch runs as one long coroutine
 * that reads the takes, asks once about the price, generates frame by frame and leaves the results
 * for review or makes them active. Its unlocked items move from waiting through generating to
 * ready or failed, and from ready to applied or kept. Engine work goes to the pools, so a resumed
 * coroutine checks that the controller still exists before it uses members again.
 */
#include "Vellumbright/StudioModel/KeyframeController.hpp"

#include <algorithm>
#include <utility>

#include <QPointer>
#include <QThreadPool>
#include <fmt/format.h>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeGeneration.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/StagePlan/StageTestImage.hpp"

namespace vb {

namespace {

constexpr const char* replaceVideoControl = "c_c692bcf9ec693203";
constexpr const char* batchEntryText = "Batch keyframe change\u2026";
constexpr const char* alreadyGenerating = "A keyframe for this take is already being generated.";

std::string plural(std::size_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string modelLabel(const std::string& id) {
  const auto model = NativeImageModel::named(id);
  return model ? model->label : id;
}

std::string failureText(const std::optional<CallFailure>& failure) {
  return failure ? failure->message : std::string("The engine operation failed.");
}

// For coroutines that owe their caller a value: with the controller gone they cannot return
// quietly as the batch does.
[[noreturn]] void throwDropped() { throw NativeFailure("The studio closed before the operation finished."); }

// Fills in what the caller left empty: NativeSecrets for the credentials, a single-attempt sender,
// and the default endpoints. Services set by the caller are used unchanged, so a supplied send
// function has to see to its own single attempt.
NativeKeyframeGeneration::Services generationServices(const KeyframeServices& services,
                                                      NativeImageCalls::Progress progress) {
  NativeKeyframeGeneration::Services made;
  made.credentials = services.credentials ? services.credentials
                                          : NativePG13::Credentials([](const std::string& account) {
                                              return NativeSecrets::read(account);
                                            });
  // A paid image request goes out once: a temporary failure is reported, never sent again.
  made.send = services.send ? services.send : NativeImageCalls::Send([](const platform::HttpRequest& request) {
    platform::HttpRequest once = request;
    once.singleAttempt = true;
    return NativeHTTP::send(once);
  });
  made.progress = std::move(progress);
  if (services.endpoints) made.image.request.endpoints = *services.endpoints;
  return made;
}

// One frame of a batch, on a long-job thread, billed under `context`.
NativeKeyframeOutcome generateUnder(NativeEngine& engine, const std::string& chapterID,
                                    const NativeKeyframeRequest& request, const NativeMeterContext& context,
                                    const KeyframeServices& services) {
  TaskContext::Scope scope(context);
  return generateKeyframe(engine, chapterID, request, generationServices(services, {}));
}

// The engine is not used, but awaitEngine passes it first to whatever it runs. The scope opens
// here so that it covers the whole edit on the worker thread; a replacement edit service is called
// under it too, and then the credentials, endpoints and meter check below are skipped.
platform::Bitmap editUnder(NativeEngine&, const NativeMeterContext& context, const platform::Bitmap& image,
                           const platform::Bitmap& mask, const std::string& model, const std::string& quality,
                           const std::string& instruction, const std::vector<NativeImageEditReference>& references,
                           const KeyframeServices& services) {
  TaskContext::Scope scope(context);
  if (services.edit) return services.edit(image, mask, model, quality, instruction, references);
  const NativeEditCredentials credentials =
      services.credentials ? NativeEditCredentials(services.credentials)
                           : NativeEditCredentials([](const std::string& account) { return NativeSecrets::read(account); });
  NativeImageEdit::RequestOptions options;
  if (services.endpoints) options.endpoints = *services.endpoints;
  // The edit is paid: it passes the meter's gate and goes out once.
  const platform::HttpSend send = [](const platform::HttpRequest& request) {
    NativeMeter::check(request);
    return NativeHTTP::sendOnce(request);
  };
  return vb::eraseKeyframeArea(image, mask, model, quality, instruction, references, credentials, send, options);
}

// The opening frame goes first; if choosing it throws, the closing choice is not attempted. An
// item with one new frame leaves its other slot alone.
void useBatchFrames(NativeEngine& engine, const std::string& chapterID, const KeyframeBatchItem& item) {
  if (item.newFrameID) selectKeyframe(engine, chapterID, item.id, *item.newFrameID);
  if (item.newEndFrameID) selectEndKeyframe(engine, chapterID, item.id, *item.newEndFrameID);
}

std::optional<std::filesystem::path> versionFile(const NativeKeyframeEditorState& state,
                                                 const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& version : state.versions) {
    if (version.id == *id) return version.file;
  }
  return std::nullopt;
}

// Prices plain frames and stage takes apart and joins them into one question. With plain 2 and one
// stage take the title is the stage title plus " and 2 more", and the image lines come before the
// stage lines. With plain 0 the image estimate still supplies the remaining fields, but its lines
// are dropped.
NativeCostEstimate batchEstimate(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                 long long plain, const std::vector<std::string>& stageTakes, const std::string& model,
                                 const std::string& quality) {
  NativeCostEstimate images = estimateImages(engine, chapterID, title, std::max(0LL, plain), model, quality);
  if (stageTakes.empty()) return images;
  const NativeCostEstimate stage = estimateStageKeyframes(engine, chapterID, stageTakes, model, quality);
  NativeCostEstimate combined = images;
  combined.title = plain >= 1 ? stage.title + " and " + std::to_string(plain) + " more" : stage.title;
  combined.lines.clear();
  if (plain >= 1) combined.lines = images.lines;
  combined.lines.insert(combined.lines.end(), stage.lines.begin(), stage.lines.end());
  return combined;
}

void replaceNow(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                const std::filesystem::path& source) {
  vb::replaceVideo(engine, chapterID, takeID, source, std::nullopt);
}

}  // namespace

// Returns copies, so a caller can walk them while update replaces the batch behind it.
std::vector<KeyframeBatchItem> KeyframeBatch::ready() const {
  std::vector<KeyframeBatchItem> found;
  for (const auto& item : items) {
    if (item.status == "ready") found.push_back(item);
  }
  return found;
}

// Starts with the slot and whether the frame was chosen, then appends a sentence for a fallback
// model and one for a PG-13 retry; both can appear, in that order.
std::string keyframeReadyMessage(NativeKeyframeSlot slot, const NativeKeyframeOutcome& outcome) {
  std::string message;
  if (slot == NativeKeyframeSlot::end) {
    message = outcome.selected ? "Closing keyframe ready and chosen."
                               : "Closing keyframe ready. Choose Use as Closing Frame to use it.";
  } else {
    message = outcome.selected ? "Keyframe ready and selected." : "Keyframe ready. Choose Use Keyframe to select it.";
  }
  if (outcome.usedFallback) message += " Generated with the secondary model " + modelLabel(outcome.model) + ".";
  if (outcome.pg13Retried) message += " The provider rejected the first attempt; a PG-13 prompt was used.";
  return message;
}

// Shared by batch_ and the running coroutine. A batch_ that is set means a batch is under way, and
// the coroutine's own reference keeps the stop source alive if the controller goes first.
struct KeyframeController::BatchRun {
  std::stop_source stop;
};

KeyframeController::KeyframeController(StudioModel& studio, FilePanels panels)
    : studio_(studio),
      panels_(std::move(panels)),
      shortCalls_(studio.pools().shortCalls),
      longJobs_(studio.pools().longJobs),
      runner_(std::make_unique<PaidJobRunner>(studio, PaidJobKinds::keyframe)) {
  connect(runner_.get(), &PaidJobRunner::changed, this, &KeyframeController::changed);
  connect(runner_.get(), &PaidJobRunner::jobsChanged, this, &KeyframeController::keyframeJobsChanged);
  connect(this, &KeyframeController::changed, &studio_, &StudioModel::changed);
}

KeyframeController::~KeyframeController() {
  if (batch_) batch_->stop.request_stop();
}

// ---- State

std::map<std::string, std::string> KeyframeController::keyframeJobs() const {
  std::map<std::string, std::string> jobs = batchEntries_;
  // Written after the batch entries, so a take present in both shows the runner's text.
  for (const auto& [takeID, status] : runner_->jobs()) jobs[takeID] = status.text;
  return jobs;
}

// An equal batch raises no signal. The other setters here hold to the same rule, so repeating a
// value costs the views nothing.
void KeyframeController::setKeyframeBatch(std::optional<KeyframeBatch> batch) {
  if (keyframeBatch_ == batch) return;
  keyframeBatch_ = std::move(batch);
  emit keyframeBatchChanged();
  emit changed();
}

void KeyframeController::setKeyframeBatchReviewRequested(bool requested) {
  if (keyframeBatchReviewRequested_ == requested) return;
  keyframeBatchReviewRequested_ = requested;
  emit changed();
}

void KeyframeController::setTimelineKeyframeReviewRequested(bool requested) {
  if (timelineKeyframeReviewRequested_ == requested) return;
  timelineKeyframeReviewRequested_ = requested;
  emit changed();
}

void KeyframeController::setBatchJob(std::optional<std::string> text) {
  if (keyframeBatchJob_ == text) return;
  keyframeBatchJob_ = std::move(text);
  emit keyframeBatchChanged();
  emit changed();
}

// Text sets the take's entry and none removes it; setting the same text or removing an absent
// entry stays silent. An entry also reserves the take, since generateKeyframe refuses one that has
// it.
void KeyframeController::setBatchEntry(const std::string& takeID, std::optional<std::string> text) {
  if (text) {
    if (batchEntries_.count(takeID) && batchEntries_[takeID] == *text) return;
    batchEntries_[takeID] = *text;
  } else if (batchEntries_.erase(takeID) == 0) {
    return;
  }
  emit keyframeJobsChanged();
  emit changed();
}

// Works on a copy and puts it back through setKeyframeBatch, so the signals fire just when the
// change made a difference. An unknown id or a batch discarded meanwhile is a quiet no-op.
void KeyframeController::update(const std::string& id, const std::function<void(KeyframeBatchItem&)>& change) {
  if (!keyframeBatch_) return;
  KeyframeBatch batch = *keyframeBatch_;
  for (auto& entry : batch.items) {
    if (entry.id != id) continue;
    change(entry);
    setKeyframeBatch(std::move(batch));
    return;
  }
}

std::optional<KeyframeBatchItem> KeyframeController::item(const std::string& id) const {
  if (!keyframeBatch_) return std::nullopt;
  for (const auto& entry : keyframeBatch_->items) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

// ---- One keyframe

void KeyframeController::generateKeyframe(NativeKeyframeRequest request, std::int64_t takeNumber) {
  const std::string takeID = request.takeID;
  // A batch working on the take holds it as a single job would.
  if (batchEntries_.count(takeID)) return;
  const std::string number = std::to_string(takeNumber);
  PaidJobRunner::Job job;
  job.key = takeID;
  job.title.text = std::string("Preparing ") + (request.slot == NativeKeyframeSlot::end ? "closing" : "opening") +
                   " keyframe\u2026";
  job.anchors = {"take:" + takeID};
  job.estimate = [title = "Keyframe for take " + number, model = request.model, quality = request.quality](
                     NativeEngine& engine, const std::string& chapterID) {
    return estimateImages(engine, chapterID, title, 1, model, quality);
  };
  job.contextTakeID = takeID;
  job.successPrefix = "Take " + number + ": ";
  job.failurePrefix = "Keyframe for take " + number + " needs attention: ";
  job.started = [this, number] {
    studio_.setError(std::nullopt);
    studio_.record("Generating a keyframe for take " + number + "\u2026");
  };
  // Request and services are copied into the job, so later changes to the controller's services do
  // not reach a job already set up.
  job.work = [request, services = services](NativeEngine& engine, const std::string& chapterID,
                                             const PaidJobProgress& progress, std::stop_token) {
    const NativeKeyframeOutcome outcome =
        vb::generateKeyframe(engine, chapterID, request, generationServices(services, progress.text()));
    return keyframeReadyMessage(request.slot, outcome);
  };
  job.afterRun = [this](PaidJobEnd end) -> QCoro::Task<> {
    if (end.outcome.failed || studio_.selectedChapterID() != end.chapterID) co_return;
    auto refreshing = studio_.takeWindow().keyframesChanged();
    co_await refreshing;
  };
  runner_->start(std::move(job));
}

// ---- Batch

void KeyframeController::startKeyframeBatch(std::vector<std::string> takeIDs, NativeKeyframeRequest templateRequest,
                                            bool useStage, bool makeActive) {
  if (batch_) return;
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) return;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  if (takeIDs.empty()) return;
  setBatchJob("Preparing keyframe changes\u2026");
  // Set before the call because a QCoro task starts running at once and continues when its task
  // object is discarded, as here; stopping and cleanUp both work through batch_.
  batch_ = std::make_shared<BatchRun>();
  runBatch(batch_, std::move(takeIDs), std::move(engine), std::move(chapterID), std::move(templateRequest), useStage,
           makeActive);
}

// Just a request: runBatch looks at it between takes and between the slots of a take, so the frame
// being generated finishes and is kept.
void KeyframeController::stopKeyframeBatch() {
  if (batch_) batch_->stop.request_stop();
}

QCoro::Task<> KeyframeController::runBatch(std::shared_ptr<BatchRun> run, std::vector<std::string> takeIDs,
                                           std::shared_ptr<NativeEngine> engine, std::string chapterID,
                                           NativeKeyframeRequest templateRequest, bool useStage, bool makeActive) {
  // Turns null when the controller is destroyed during a wait. The parameters live in the
  // coroutine frame, but the controller does not, so this is tested after a wait before members
  // are used.
  QPointer<KeyframeController> self(this);
  // Like every paid job, a batch that outlived its library's connection stops the library: the
  // heartbeat could not while the batch kept the model busy.
  const auto cleanUp = [this] {
    // Runs on each exit that still has a controller. Leaving without it would keep batch_ set, and
    // startKeyframeBatch would refuse new batches.
    setBatchJob(std::nullopt);
    batch_.reset();
    if (studio_.session().connectionLost()) studio_.session().stop();
  };
  const auto stopped = [&run] { return run->stop.stop_requested(); };

  // Part 1: the takes as they stand.
  std::vector<KeyframeBatchItem> items;
  std::map<std::string, NativeKeyframeSubjects> linked;
  for (const auto& takeID : takeIDs) {
    auto reading = awaitEngine(this, shortCalls_, engine, &vb::keyframeEditor, chapterID, takeID);
    auto state = co_await reading;
    if (!self || state.dropped) co_return;
    // A take whose state cannot be read drops out: it is not listed, priced or generated.
    if (!state.ok()) continue;
    const NativeKeyframeEditorState& read = *state.value;
    KeyframeBatchItem made;
    made.id = takeID;
    made.number = read.take.number;
    made.title = read.take.title;
    // The opening of a chained take is the frame the earlier take closes with, so just its closing
    // frame is made. An unchained first/last take needs two frames, any other mode one: one take
    // of each sort makes 1 + 2 + 1 = 4 frames.
    if (read.frameMode.value == NativeFrameMode::firstLast) {
      if (read.chainedFrom) {
        made.frameSlots = {NativeKeyframeSlot::end};
      } else {
        made.frameSlots = {NativeKeyframeSlot::start, NativeKeyframeSlot::end};
      }
    } else {
      made.frameSlots = {NativeKeyframeSlot::start};
    }
    if (read.chainedFrom) made.chainedFrom = read.chainedFrom->takeID;
    const auto has = [&](NativeKeyframeSlot slot) {
      return std::find(made.frameSlots.begin(), made.frameSlots.end(), slot) != made.frameSlots.end();
    };
    if (has(NativeKeyframeSlot::start)) made.current = versionFile(read, read.selectedID);
    if (has(NativeKeyframeSlot::end)) made.currentEnd = versionFile(read, read.endSelectedID);
    // Either lock is enough, and an unset render lock counts as open. Locked takes stay in the
    // list with their note but do not enter the waiting list, so they are neither priced nor
    // changed.
    if (read.keyframeLocked || read.take.renderLocked.value_or(false)) {
      made.status = "skipped";
      made.note = "Locked; not changed.";
    } else {
      made.status = "waiting";
    }
    linked[takeID] = read.linked;
    items.push_back(std::move(made));
  }
  // Take order matters beyond display: a chained take looks up the closing frame its predecessor
  // made in this run, so the predecessor has to come first.
  std::stable_sort(items.begin(), items.end(),
                   [](const KeyframeBatchItem& a, const KeyframeBatchItem& b) { return a.number < b.number; });
  // Copied before the items are moved into the batch. The generation loop walks this list and is
  // not disturbed when update replaces the published batch.
  std::vector<KeyframeBatchItem> waiting;
  for (const auto& entry : items) {
    if (entry.status == "waiting") waiting.push_back(entry);
  }
  setKeyframeBatch(KeyframeBatch{templateRequest.notes, std::move(items)});
  if (waiting.empty()) {
    cleanUp();
    co_return;
  }

  // Part 2: the price and the answer.
  std::map<std::string, NativeStageReference> references;
  if (useStage) {
    auto reading = awaitEngine(this, shortCalls_, engine, &vb::stageScenes, chapterID);
    auto scenes = co_await reading;
    if (!self || scenes.dropped) co_return;
    // Failing to read the scenes does not end the batch: no references remain, and the frames are
    // made without stage stills.
    if (scenes.ok()) references = std::move(scenes.value->current);
  }
  std::vector<std::string> stageTakes;
  if (templateRequest.writeStagePrompt) {
    for (const auto& entry : waiting) {
      if (references.count(entry.id)) stageTakes.push_back(entry.id);
    }
  }
  long long frames = 0;
  std::vector<std::string> anchors;
  for (const auto& entry : waiting) {
    frames += static_cast<long long>(entry.frameSlots.size());
    anchors.push_back("take:" + entry.id);
  }
  // Three one-frame takes, one of them with a stage reference: 3 frames less 1 stage take leaves 2
  // plain ones.
  const long long plain = frames - static_cast<long long>(stageTakes.size());
  const std::string title = "Keyframe changes for " + plural(waiting.size(), "take");
  auto estimating = awaitEngine(this, shortCalls_, engine, &batchEstimate, chapterID, title, plain, stageTakes,
                                templateRequest.model, templateRequest.quality);
  auto estimate = co_await estimating;
  if (!self || estimate.dropped) co_return;
  // Stays empty after a failed estimate as well as after a declined question, and both discard the
  // batch before anything is generated. A confirmed context covers the whole batch; each frame
  // later gets a copy bearing its take.
  std::optional<NativeMeterContext> context;
  if (!estimate.ok()) {
    studio_.setError(failureText(estimate.failure));
  } else {
    auto confirming = studio_.costs.confirm(std::move(*estimate.value), true, CostAnchors::anchor(anchors));
    context = co_await confirming;
    if (!self) co_return;
  }
  if (!context) {
    setKeyframeBatch(std::nullopt);
    studio_.record("Batch keyframe change cancelled before anything was sent.");
    cleanUp();
    co_return;
  }

  // Part 3: one frame at a time.
  studio_.record("Generating keyframe changes for " + plural(waiting.size(), "take") + "\u2026");
  std::map<std::string, std::string> closingFrames;
  long long attempted = 0;
  const std::filesystem::path libraryRoot = engine->root();
  for (const auto& pending : waiting) {
    if (stopped()) break;
    const std::string& takeID = pending.id;
    // Asked at the take's turn, because a single job may have begun during the waits. The skipped
    // slots still count as attempted, so the progress text moves on past them.
    if (runner_->running(takeID)) {
      // The take's own paid keyframe is under way: its entry and its progress stay with it.
      attempted += static_cast<long long>(pending.frameSlots.size());
      update(takeID, [](KeyframeBatchItem& entry) {
        entry.status = "failed";
        entry.note = alreadyGenerating;
      });
      continue;
    }
    update(takeID, [](KeyframeBatchItem& entry) { entry.status = "generating"; });
    setBatchEntry(takeID, std::string(batchEntryText));
    std::vector<std::string> failures;
    std::optional<std::string> openingMade;
    const bool twoSlots = pending.frameSlots.size() > 1;
    for (const NativeKeyframeSlot slot : pending.frameSlots) {
      // A stop after the opening frame keeps it: the take ends as ready with one new frame.
      if (stopped()) break;
      ++attempted;
      const bool closing = slot == NativeKeyframeSlot::end;
      std::string suffix;
      if (closing) {
        suffix = " closing frame";
      } else if (twoSlots) {
        suffix = " opening frame";
      }
      // On the second of 3 frames, the closing one of take 4 with both slots, this reads "Keyframe
      // 2 of 3 · 1 more to go: take 4 closing frame".
      setBatchJob(fmt::format("Keyframe {} of {} \u00B7 {} more to go: take {}{}", attempted, frames,
                              frames - attempted, pending.number, suffix));
      // A fresh copy per frame, so the stage settings cleared for one frame do not carry over to
      // the next.
      NativeKeyframeRequest request = templateRequest;
      request.takeID = takeID;
      request.slot = slot;
      const auto subjects = linked.find(takeID);
      request.subjects = subjects != linked.end() ? std::optional<NativeKeyframeSubjects>(subjects->second)
                                                  : std::nullopt;
      // A generated frame must not become current by itself; that is left to useBatchFrames, after
      // review or when makeActive asks for it.
      request.autoSelect = false;
      if (closing) {
        // An opening id from the template is shared by the whole batch, so it is cleared. The
        // opening just made for this take comes first, then the predecessor's closing frame from
        // this run; with neither, the request names none.
        request.openingKeyframeID.reset();
        if (openingMade) {
          request.openingKeyframeID = openingMade;
        } else if (pending.chainedFrom && closingFrames.count(*pending.chainedFrom)) {
          request.openingKeyframeID = closingFrames[*pending.chainedFrom];
        }
      }
      const auto reference = references.find(takeID);
      if (reference != references.end()) {
        const NativeStageReference& stage = reference->second;
        // A closing frame may have no end still; it then goes out without a supporting picture or
        // stage prompt. When there is an end still but no end legend, the general legend serves,
        // or an empty one.
        std::optional<std::filesystem::path> still;
        if (closing) {
          still = stage.endStillURL(libraryRoot);
        } else {
          still = std::filesystem::path(stage.still);
        }
        if (still) {
          request.supporting = NativeSupportingImage::file(*still);
          if (closing && stage.endLegend) {
            request.stageLegend = *stage.endLegend;
          } else {
            request.stageLegend = stage.legend.value_or(StageLegend{});
          }
        } else {
          request.supporting.reset();
          request.writeStagePrompt = false;
        }
      } else {
        // Without a stage reference a supporting picture from the template is kept; just the stage
        // prompt is turned off.
        request.writeStagePrompt = false;
      }
      NativeMeterContext bound = *context;
      bound.takeID = takeID;
      auto generating = awaitEngine(this, longJobs_, engine, &generateUnder, chapterID, request, bound, services);
      auto outcome = co_await generating;
      if (!self || outcome.dropped) co_return;
      if (outcome.ok()) {
        const std::string frameID = outcome.value->frameID;
        // The outcome gives an id, and the file comes from reading the editor state again. If that
        // fails, the frame is still recorded by its id, without a file.
        auto rereading = awaitEngine(this, shortCalls_, engine, &vb::keyframeEditor, chapterID, takeID);
        auto state = co_await rereading;
        if (!self || state.dropped) co_return;
        std::optional<std::filesystem::path> file;
        if (state.ok()) file = versionFile(*state.value, frameID);
        if (closing) {
          closingFrames[takeID] = frameID;
          update(takeID, [&](KeyframeBatchItem& entry) {
            entry.newEndFrameID = frameID;
            entry.newEndFile = file;
          });
        } else {
          openingMade = frameID;
          update(takeID, [&](KeyframeBatchItem& entry) {
            entry.newFrameID = frameID;
            entry.newFile = file;
          });
        }
      } else {
        const std::string text = failureText(outcome.failure);
        if (twoSlots) {
          failures.push_back((closing ? "Closing frame: " : "Opening frame: ") + text);
        } else {
          failures.push_back(text);
        }
        // A failed opening ends the take, so no closing frame is paid for without it. A failed
        // closing frame leaves a finished opening in place.
        if (!closing) break;
      }
    }
    // Read back from the batch, since the updates above wrote the new ids there and pending still
    // holds the old state. One frame out of two counts as made: the take becomes ready, with the
    // other's failure as its note.
    const auto after = item(takeID);
    const bool made = after && (after->newFrameID || after->newEndFrameID);
    std::optional<std::string> note;
    if (!failures.empty()) {
      std::string joined;
      for (const auto& text : failures) joined += (joined.empty() ? "" : " ") + text;
      note = joined;
    }
    update(takeID, [&](KeyframeBatchItem& entry) {
      entry.status = made ? "ready" : "failed";
      entry.note = note;
    });
    if (made && makeActive) {
      auto activating = awaitEngine(this, shortCalls_, engine, &useBatchFrames, chapterID, *after);
      auto active = co_await activating;
      if (!self || active.dropped) co_return;
      if (active.ok()) {
        update(takeID, [](KeyframeBatchItem& entry) { entry.status = "applied"; });
      } else {
        // The take stays ready with this note, so it can still be applied from the review.
        const std::string text = "Made, but not set active: " + failureText(active.failure);
        update(takeID, [&](KeyframeBatchItem& entry) { entry.note = text; });
      }
    }
    setBatchEntry(takeID, std::nullopt);
    auto refreshing = studio_.takeWindow().keyframesChanged();
    co_await refreshing;
    if (!self) co_return;
  }

  // Part 4: the end.
  if (keyframeBatch_) {
    for (const auto& entry : keyframeBatch_->items) {
      if (entry.status != "waiting" && entry.status != "generating") continue;
      setBatchEntry(entry.id, std::nullopt);
      update(entry.id, [](KeyframeBatchItem& changed) {
        changed.status = "failed";
        changed.note = "Stopped before this take.";
      });
    }
  }
  // With makeActive, activated takes no longer count as ready. Of 5 waiting takes with 4 activated
  // and 1 that could not be, the record says "4 of 5 now active" and ready is 1, which still calls
  // for a review.
  const std::size_t ready = keyframeBatch_ ? keyframeBatch_->ready().size() : 0;
  if (makeActive) {
    std::size_t applied = 0;
    if (keyframeBatch_) {
      applied = static_cast<std::size_t>(std::count_if(keyframeBatch_->items.begin(), keyframeBatch_->items.end(),
                                                       [](const KeyframeBatchItem& entry) { return entry.status == "applied"; }));
    }
    studio_.record(fmt::format("Keyframes from the 3D scenes: {} of {} now active.", applied, waiting.size()));
  } else {
    studio_.record(fmt::format("Keyframe changes ready to review: {} of {}. Choose Revise \u2192 Review Keyframe Changes.",
                               ready, waiting.size()));
  }
  if (ready > 0 && !keyframeBatchReviewVisible) {
    if (timelineOpen) {
      setTimelineKeyframeReviewRequested(true);
    } else {
      setKeyframeBatchReviewRequested(true);
    }
  }
  cleanUp();
}

// Applies the chosen ids that are still ready; others are passed over. A failure puts its sentence
// on that item, which stays ready, and the loop goes on, so the recorded number counts successes
// alone: 3 chosen with 1 failure records "Applied 2 keyframe changes."
QCoro::Task<> KeyframeController::applyKeyframeBatch(std::set<std::string> ids) {
  if (!keyframeBatch_) co_return;
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  QPointer<KeyframeController> self(this);
  std::size_t applied = 0;
  for (const auto& entry : keyframeBatch_->ready()) {
    if (!ids.count(entry.id)) continue;
    auto activating = awaitEngine(this, shortCalls_, engine, &useBatchFrames, chapterID, entry);
    auto active = co_await activating;
    if (!self || active.dropped) co_return;
    if (active.ok()) {
      ++applied;
      update(entry.id, [](KeyframeBatchItem& changed) { changed.status = "applied"; });
    } else {
      const std::string text = failureText(active.failure);
      update(entry.id, [&](KeyframeBatchItem& changed) { changed.note = text; });
    }
  }
  studio_.record("Applied " + plural(applied, "keyframe change") + ".");
  auto refreshing = studio_.takeWindow().keyframesChanged();
  co_await refreshing;
}

// Settles one ready item. Declining touches the item alone, without the engine; accepting makes
// the frames current, and a failure leaves the item ready with a note so the choice can be
// repeated. An applied or kept item is not ready any more, so a second answer does nothing.
QCoro::Task<> KeyframeController::decideKeyframeBatchItem(std::string id, bool use) {
  const auto chosen = item(id);
  if (!chosen || chosen->status != "ready") co_return;
  if (!use) {
    update(id, [](KeyframeBatchItem& changed) {
      changed.status = "kept";
      changed.note = "Kept the current keyframes; the new ones stay as versions.";
    });
    co_return;
  }
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    const std::string text = failure.message;
    update(id, [&](KeyframeBatchItem& changed) { changed.note = text; });
    co_return;
  }
  QPointer<KeyframeController> self(this);
  auto activating = awaitEngine(this, shortCalls_, engine, &useBatchFrames, chapterID, *chosen);
  auto active = co_await activating;
  if (!self || active.dropped) co_return;
  if (!active.ok()) {
    const std::string text = failureText(active.failure);
    update(id, [&](KeyframeBatchItem& changed) { changed.note = text; });
    co_return;
  }
  update(id, [](KeyframeBatchItem& changed) { changed.status = "applied"; });
  studio_.record("Take " + std::to_string(chosen->number) + ": using the new keyframe.");
  auto refreshing = studio_.takeWindow().keyframesChanged();
  co_await refreshing;
}

// ---- Area erase

QCoro::Task<platform::Bitmap> KeyframeController::eraseKeyframeArea(std::string takeID, std::int64_t takeNumber,
                                                                    platform::Bitmap image, platform::Bitmap mask,
                                                                    std::string model, std::string quality,
                                                                    std::string instruction,
                                                                    std::vector<std::string> referenceIDs) {
  // References are loaded and the price confirmed before the paid edit, so a failure in either
  // means no edit is sent. The caller gets engine failures as NativeFailure, and TaskCancelled
  // when the user declines.
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<KeyframeController> self(this);
  auto loading = awaitEngine(this, shortCalls_, engine, &vb::imageEditReferenceImages, chapterID, takeID, referenceIDs);
  auto references = co_await loading;
  if (!self || references.dropped) throwDropped();
  if (!references.ok()) throw NativeFailure(failureText(references.failure));
  const std::string number = std::to_string(takeNumber);
  const std::string title = "Edit part of take " + number + "\u2019s keyframe";
  const long long count = 1;
  auto estimating = awaitEngine(this, shortCalls_, engine, &vb::estimateImages, chapterID, title, count, model, quality);
  auto estimate = co_await estimating;
  if (!self || estimate.dropped) throwDropped();
  if (!estimate.ok()) {
    // The sentence goes to the studio's error, and the caller sees a cancel rather than the same
    // failure a second time.
    studio_.setError(failureText(estimate.failure));
    throw platform::TaskCancelled();
  }
  auto confirming = studio_.costs.confirm(std::move(*estimate.value), false, CostAnchors::anchor({"take:" + takeID}));
  std::optional<NativeMeterContext> context = co_await confirming;
  if (!self) throwDropped();
  if (!context) throw platform::TaskCancelled();
  context->takeID = takeID;
  auto editing = awaitEngine(this, longJobs_, engine, &editUnder, *context, image, mask, model, quality, instruction,
                             *references.value, services);
  auto edited = co_await editing;
  if (!self || edited.dropped) throwDropped();
  if (!edited.ok()) throw NativeFailure(failureText(edited.failure));
  studio_.record("Take " + number + ": edited part of a keyframe with " + modelLabel(model) + ".");
  co_return std::move(*edited.value);
}

// ---- Video and lock

void KeyframeController::replaceVideo(std::optional<std::string> takeID) {
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) return;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  // An explicit take wins over the selection. The id is settled before the panel opens, so
  // selecting another take meanwhile does not redirect the replacement.
  const std::optional<std::string> take = takeID ? takeID : studio_.selectedTakeID();
  if (!take || studio_.working()) return;
  replaceVideoNow(std::move(engine), std::move(chapterID), *take);
}

// The working flag goes up after a file is chosen, so an open panel does not count as work, and
// comes down after the video has reloaded or the error is set. Cancelling the panel leaves the
// flag untouched.
QCoro::Task<> KeyframeController::replaceVideoNow(std::shared_ptr<NativeEngine> engine, std::string chapterID,
                                                  std::string takeID) {
  QPointer<KeyframeController> self(this);
  FilePanel panel{FilePanel::Kind::open, "Replace Video", "", "", replaceVideoControl, false, {"mp4"}, {}};
  auto asking = panels_.ask(panel);
  const std::optional<std::filesystem::path> chosen = co_await asking;
  if (!self || !chosen) co_return;
  // Another blocking operation may have begun while the panel was open.
  if (studio_.working()) co_return;
  studio_.setWorking(true);
  auto replacing = awaitEngine(this, longJobs_, engine, &replaceNow, chapterID, takeID, *chosen);
  auto replaced = co_await replacing;
  if (!self || replaced.dropped) co_return;
  if (replaced.ok()) {
    studio_.record("Video replaced. The previous version was retained.");
    auto loading = studio_.loadVideo();
    co_await loading;
    if (!self) co_return;
  } else {
    studio_.setError(failureText(replaced.failure));
  }
  studio_.setWorking(false);
  if (studio_.session().connectionLost()) studio_.session().stop();
}

void KeyframeController::toggleTakeLock(Take take) {
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) return;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  if (studio_.working()) return;
  // Raised before the coroutine starts, so a second click is turned away by the check above;
  // toggleNow lowers it.
  studio_.setWorking(true);
  studio_.setError(std::nullopt);
  toggleNow(std::move(engine), std::move(chapterID), std::move(take));
}

QCoro::Task<> KeyframeController::toggleNow(std::shared_ptr<NativeEngine> engine, std::string chapterID, Take take) {
  QPointer<KeyframeController> self(this);
  // The new state is the opposite of the take as passed in, and an unset lock counts as unlocked,
  // so the first toggle locks.
  const bool locked = !take.renderLocked.value_or(false);
  auto locking = awaitEngine(this, shortCalls_, engine, &vb::setTakeLocked, chapterID, take, locked);
  auto result = co_await locking;
  if (!self || result.dropped) co_return;
  if (result.ok()) {
    // The takes reload while the flag is still up, so a toggle made from the old list is turned
    // away until then.
    auto loading = studio_.loadTakes();
    co_await loading;
    if (!self) co_return;
  } else {
    studio_.setError(failureText(result.failure));
  }
  studio_.setWorking(false);
}

}  // namespace vb

/*
 * Carries out what the user does to takes in the open chapter: filtering, selecting, trashing,
 * running paid tools and swapping subjects. Engine work sits in small free functions that
 * awaitEngine runs on one of the pools, and the coroutines then write the answers into
 * StudioModel's fields and emit signals. Changes such as deleting or relinking throw NativeFailure
 * to their caller when the engine fails, while filters, select-all and counts swallow a missing
 * connection. Each co_await can outlast the studio, so dropped results and QPointers are checked
 * before the model is touched again. Paid tools take a separate path, through a PaidJobRunner that
 * owns their status and result.
 */
#include "Vellumbright/StudioModel/TakeActions.hpp"

#include <algorithm>
#include <utility>

#include <QMetaObject>
#include <QPointer>

#include "Platform/Text.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Cast/TakeDetails.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderManagement.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

// ---- Cast filter

std::vector<NativeLinkedAsset> StudioModel::CastFilter::assets() const {
  // Characters come first, then objects, each tagged with its kind so that a character and an
  // object sharing a name stay distinct.
  std::vector<NativeLinkedAsset> pairs;
  pairs.reserve(characters.size() + objects.size());
  for (const auto& name : characters) pairs.push_back({"character", name});
  for (const auto& name : objects) pairs.push_back({"object", name});
  return pairs;
}

// Names are listed in full up to three; from four on, the first three are followed by a count of
// the rest. Five names without matchAll give "A, B, C +2 · any", and a single name gets no suffix
// because all and any are the same for it.
std::string StudioModel::CastFilter::summary() const {
  std::vector<std::string> names = characters;
  names.insert(names.end(), objects.begin(), objects.end());
  if (names.empty()) return {};
  std::string line;
  const std::size_t shown = names.size() < 4 ? names.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += ", ";
    line += names[i];
  }
  if (shown < names.size()) line += " +" + std::to_string(names.size() - shown);
  if (names.size() > 1) line += matchAll ? " \u00b7 all together" : " \u00b7 any";
  // The speaking mark appears only when characters are named; with objects alone the flag is left
  // out of the text.
  if (speakingOnly && !characters.empty()) line += " \u00b7 speaking";
  return line;
}

namespace {

using KeyframeFiles = std::map<std::string, std::filesystem::path>;

// The engine calls below, as plain functions for `awaitEngine`.
std::vector<Take> matchText(NativeEngine& engine, const std::string& chapterID, const std::string& query) {
  return filterTakes(engine, chapterID, query);
}

// A cast filter as the engine's linked-take query takes it.
struct CastMatch {
  // Holds the pairs built by CastFilter::assets, so the worker gets a copy and does not read the
  // studio's filter.
  std::vector<NativeLinkedAsset> assets;
  bool matchAll = false;
  bool speakingOnly = false;
};

// The text match and then, with a cast filter, the linked takes, in one trip to the pool: the
// matching takes in chapter order.
std::vector<Take> matchTakes(NativeEngine& engine, const std::string& chapterID, const std::string& query,
                             const std::optional<CastMatch>& cast) {
  // The text match sets the order. The linked ids are used just to strike takes out, so what
  // remains keeps that order.
  std::vector<Take> kept = filterTakes(engine, chapterID, query);
  // No cast filter skips the second query entirely; this differs from a filter that is present but
  // has no names, which still goes to the engine.
  if (!cast) return kept;
  const std::vector<std::string> linked =
      linkedTakeIDs(engine, chapterID, cast->assets, cast->matchAll, cast->speakingOnly);
  const std::set<std::string> ids(linked.begin(), linked.end());
  std::erase_if(kept, [&](const Take& take) { return !ids.count(take.id); });
  return kept;
}

// The opening and closing keyframe files of the takes; a map that can't be read is empty.
struct FilteredFrames {
  KeyframeFiles opening;
  KeyframeFiles closing;
};

// The two reads have separate try blocks, so a failure on the opening frames still lets the
// closing ones load, and the call itself succeeds with whatever was read.
FilteredFrames readFrames(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids) {
  FilteredFrames frames;
  try {
    frames.opening = takeKeyframes(engine, chapterID, ids);
  } catch (const std::exception&) {
  }
  try {
    frames.closing = takeEndKeyframes(engine, chapterID, ids);
  } catch (const std::exception&) {
  }
  return frames;
}

// Inside this free function deleteTakes means the engine library's function, not the TakeActions
// coroutine of the same name. The same holds for the restore, flush and swap wrappers below.
std::int64_t trashNow(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids) {
  return deleteTakes(engine, chapterID, ids);
}

std::int64_t restoreNow(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids) {
  return restoreTakes(engine, chapterID, ids);
}

// An absent id list is handed on as absent rather than turned into an empty list, so the engine
// can tell the two apart.
NativeTakeFlush flushNow(NativeEngine& engine, const std::string& chapterID,
                         const std::optional<std::vector<std::string>>& ids) {
  return flushTakes(engine, chapterID, ids);
}

// The count is the length of the trashed-take list, which is read in full for it, so this belongs
// on the pool.
std::size_t trashSize(NativeEngine& engine, const std::string& chapterID) {
  return trashedTakes(engine, chapterID).size();
}

void linkNow(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
             const std::vector<std::string>& characters, const std::vector<std::string>& objects) {
  setTakeLinks(engine, chapterID, takeID, characters, objects);
}

// The two flags are neighbours of the same type: swapping renameInDirections and updatePrompt
// would still compile, so keep their order in step with the call in replaceSubjects.
NativeSubjectSwapResult swapNow(NativeEngine& engine, const std::string& chapterID,
                                const std::vector<std::string>& takeIDs, const std::vector<NativeSubjectSwap>& swaps,
                                const bool& renameInDirections, const bool& updatePrompt,
                                const SubjectSwapProgress& progress) {
  return replaceSubjects(engine, chapterID, takeIDs, swaps, renameInDirections, updatePrompt, progress);
}

// Turns a failed pool call back into an exception for the awaiting caller, with a general message
// when the call carries no failure of its own.
[[noreturn]] void throwFailure(const std::optional<CallFailure>& failure) {
  throw NativeFailure(failure ? failure->message : std::string("The engine operation failed."));
}

// The body of a call that was dropped: the studio went while the engine worked.
[[noreturn]] void throwDropped() { throw NativeFailure("The studio closed before the operation finished."); }

// n " take" or n " takes".
std::string takes(std::int64_t count) { return std::to_string(count) + (count == 1 ? " take" : " takes"); }

}  // namespace

// The default keyframe job source asks the studio at each call, so it reports the jobs running at
// that moment, not those at construction. It holds the studio by reference, as does studio_, so
// the studio must outlive this object.
TakeActions::TakeActions(StudioModel& studio, EnginePools pools)
    : studio_(studio),
      pools_(pools),
      keyframeJobs_([&studio] { return studio.keyframes().keyframeJobs(); }),
      tools_(std::make_unique<PaidJobRunner>(studio, PaidJobKinds::takeTool)) {
  // A runner change is announced twice: to listeners of the take tool and to those that watch the
  // whole studio.
  connect(tools_.get(), &PaidJobRunner::changed, this, [this] {
    emit takeToolChanged();
    emit studio_.changed();
  });
}

// The runner stops a tool still running and waits for its thread.
TakeActions::~TakeActions() = default;

// Replaces the source that deleteTakes consults before trashing. It must be callable, since an
// empty std::function throws when it is invoked.
void TakeActions::setKeyframeJobs(std::function<std::map<std::string, std::string>()> jobs) {
  keyframeJobs_ = std::move(jobs);
}

// ---- Filters

void TakeActions::setTakeFilter(const std::string& filter) {
  // An unchanged filter emits nothing. This method does not run the match itself; applyTakeFilter
  // does that.
  if (studio_.takeFilter_ == filter) return;
  studio_.setTakeFilter(filter);
  emit filtersChanged();
}

void TakeActions::setCastFilter(std::optional<StudioModel::CastFilter> filter) {
  if (studio_.castFilter_ == filter) return;
  studio_.setCastFilter(std::move(filter));
  emit filtersChanged();
}

// Trims the text the same way applyTakeFilter does, so a filter of nothing but spaces counts as no
// filter in both places.
bool TakeActions::filterActive() const {
  return !platform::Text::trimmed(studio_.takeFilter_).empty() || studio_.castFilter_.has_value();
}

// Resetting filteredTakes_ means that no filter is in force, whereas an empty list means that
// nothing matched. selectAllTakes relies on that difference. When there is nothing to clear, no
// signal goes out.
void TakeActions::clearFiltered() {
  auto& m = studio_;
  if (!m.filteredTakes_ && m.filteredKeyframes_.empty() && m.filteredEndKeyframes_.empty()) return;
  m.filteredTakes_.reset();
  m.filteredKeyframes_.clear();
  m.filteredEndKeyframes_.clear();
  emit m.changed();
  emit filtersChanged();
}

// Works in two stages: the matching takes are published first, then their keyframe files are read
// and published, so the list need not wait for the pictures.
QCoro::Task<> TakeActions::applyTakeFilter() {
  auto& m = studio_;
  const std::string query = platform::Text::trimmed(m.takeFilter_);
  // The trimmed query and the cast filter are copied because the studio's own fields may change
  // during the wait; the copies are compared with them afterwards.
  const std::optional<StudioModel::CastFilter> cast = m.castFilter_;
  if (query.empty() && !cast) {
    clearFiltered();
    co_return;
  }
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    // Without a connected engine the old matches are removed rather than left on show, and no
    // error is set.
    std::tie(engine, chapterID) = m.connectedEngine();
  } catch (const NativeFailure&) {
    clearFiltered();
    co_return;
  }

  std::optional<CastMatch> castMatch;
  // With one name and matchAll set, the size test turns it off; with two names it is kept.
  if (cast) {
    castMatch = CastMatch{cast->assets(), false, cast->speakingOnly};
    // Match-all means something only between two or more names.
    castMatch->matchAll = cast->matchAll && castMatch->assets.size() > 1;
  }
  auto matched = co_await awaitEngine(this, pools_.shortCalls, engine, &matchTakes, chapterID, query, castMatch);
  // A dropped call means the studio went away meanwhile, so this returns before m or any member is
  // used.
  if (matched.dropped) co_return;
  if (!matched.ok()) {
    m.setError(matched.failure ? matched.failure->message : std::string("The engine operation failed."));
    co_return;
  }
  std::vector<Take> kept = std::move(*matched.value);

  // Filters or chapter changed while the engine matched: a later call shows its own answer.
  if (platform::Text::trimmed(m.takeFilter_) != query || m.castFilter_ != cast || m.selectedChapterID_ != chapterID) {
    co_return;
  }
  // The ids have to be gathered before kept is moved into the model below.
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const auto& take : kept) ids.push_back(take.id);
  // An identical match emits nothing, but the keyframes are still read again because they may have
  // changed for the same takes.
  if (m.filteredTakes_ != kept) {
    m.filteredTakes_ = std::move(kept);
    emit m.changed();
    emit filtersChanged();
  }

  auto read = co_await awaitEngine(this, pools_.shortCalls, engine, &readFrames, chapterID, ids);
  if (read.dropped) co_return;
  // A failed read counts as two empty maps, so frames from an earlier filter are cleared rather
  // than kept.
  FilteredFrames frames = read.ok() ? std::move(*read.value) : FilteredFrames();
  if (m.filteredKeyframes_ == frames.opening && m.filteredEndKeyframes_ == frames.closing) co_return;
  m.filteredKeyframes_ = std::move(frames.opening);
  m.filteredEndKeyframes_ = std::move(frames.closing);
  emit m.changed();
  emit filtersChanged();
}

// ---- Multi-selection

void TakeActions::setSelectedTakeIDs(std::set<std::string> ids) {
  // The comparison keeps an unchanged selection from emitting; the other selection methods here go
  // through this one and share that check.
  if (studio_.selectedTakeIDs_ == ids) return;
  studio_.setSelectedTakeIDs(std::move(ids));
  emit selectedTakeIDsChanged();
}

void TakeActions::toggleTakeSelection(const std::string& takeID) {
  std::set<std::string> ids = studio_.selectedTakeIDs_;
  // erase returns how many ids it removed: 1 means the take was selected and is now off, 0 means
  // it was not and gets added.
  if (!ids.erase(takeID)) ids.insert(takeID);
  setSelectedTakeIDs(std::move(ids));
}

// The two cases differ. Under a filter the matches are added to the present selection: with {a}
// selected and b, c matching, the result is {a, b, c}. Without a filter the selection is replaced
// by the ids the engine returns for the chapter.
QCoro::Task<> TakeActions::selectAllTakes() {
  auto& m = studio_;
  if (m.filteredTakes_) {
    std::set<std::string> ids = m.selectedTakeIDs_;
    for (const auto& take : *m.filteredTakes_) ids.insert(take.id);
    setSelectedTakeIDs(std::move(ids));
    co_return;
  }
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = m.connectedEngine();
  } catch (const NativeFailure&) {
    co_return;
  }
  const std::string every;
  auto all = co_await awaitEngine(this, pools_.shortCalls, engine, &matchText, chapterID, every);
  if (!all.ok()) co_return;
  std::set<std::string> ids;
  for (const auto& take : *all.value) ids.insert(take.id);
  setSelectedTakeIDs(std::move(ids));
}

// Failure yields an empty map instead of an exception, so a caller can't tell a missing engine
// from a chapter without takes.
QCoro::Task<std::map<std::string, std::int64_t>> TakeActions::takeNumbers() {
  std::map<std::string, std::int64_t> numbers;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    co_return numbers;
  }
  const std::string every;
  auto all = co_await awaitEngine(this, pools_.shortCalls, engine, &matchText, chapterID, every);
  if (!all.ok()) co_return numbers;
  // emplace keeps the first take of an id given twice.
  for (const auto& take : *all.value) numbers.emplace(take.id, take.number);
  co_return numbers;
}

// The position counts from the chapter's start while takes_ holds just a window of it. With
// takeWindowStart_ at 200, position 203 is index 3, and 199 gives -1 and so nullopt. The
// subtraction is signed so that this test works.
std::optional<Take> TakeActions::take(std::int64_t at) const {
  const std::int64_t i = at - studio_.takeWindowStart_;
  if (i < 0 || i >= static_cast<std::int64_t>(studio_.takes_.size())) return std::nullopt;
  return studio_.takes_[static_cast<std::size_t>(i)];
}

// ---- Trash

void TakeActions::setTrashCount(std::int64_t count) {
  if (trashCount_ == count) return;
  trashCount_ = count;
  emit studio_.changed();
  emit trashCountChanged();
}

// The ids are removed from a copy and set once, so a long list causes one selection signal, not
// one per take. The single shown take is cleared too if it is among them.
void TakeActions::forgetTakes(const std::vector<std::string>& takeIDs) {
  std::set<std::string> ids = studio_.selectedTakeIDs_;
  for (const auto& id : takeIDs) ids.erase(id);
  setSelectedTakeIDs(std::move(ids));
  const auto& shown = studio_.selectedTakeID_;
  if (shown && std::find(takeIDs.begin(), takeIDs.end(), *shown) != takeIDs.end()) studio_.setSelectedTakeID(std::nullopt);
}

// One take with keyframes still generating refuses the whole list before the engine is called, so
// nothing is moved in part. The selection is changed only after the engine has succeeded.
QCoro::Task<> TakeActions::deleteTakes(std::vector<std::string> takeIDs) {
  auto [engine, chapterID] = studio_.connectedEngine();
  const auto generating = keyframeJobs_();
  for (const auto& id : takeIDs) {
    if (generating.count(id)) throw NativeFailure("Wait for keyframe generation on the selected takes to finish.");
  }
  auto moved = co_await awaitEngine(this, pools_.shortCalls, engine, &trashNow, chapterID, takeIDs);
  if (moved.dropped) throwDropped();
  if (!moved.ok()) throwFailure(moved.failure);
  forgetTakes(takeIDs);
  // The logged number is the engine's own count, which need not equal the length of the list
  // passed in.
  studio_.record(takes(*moved.value) + " moved to the trash.");
  auto reload = afterTrashChange();
  co_await reload;
}

// Unlike deleteTakes, this leaves the selection alone; restored takes come back unselected unless
// their ids were still in it.
QCoro::Task<> TakeActions::restoreTakes(std::vector<std::string> takeIDs) {
  auto [engine, chapterID] = studio_.connectedEngine();
  auto restored = co_await awaitEngine(this, pools_.shortCalls, engine, &restoreNow, chapterID, takeIDs);
  if (restored.dropped) throwDropped();
  if (!restored.ok()) throwFailure(restored.failure);
  studio_.record(takes(*restored.value) + " restored from the trash.");
  auto reload = afterTrashChange();
  co_await reload;
}

QCoro::Task<> TakeActions::flushTakes(std::optional<std::vector<std::string>> takeIDs) {
  auto [engine, chapterID] = studio_.connectedEngine();
  auto flushed = co_await awaitEngine(this, pools_.shortCalls, engine, &flushNow, chapterID, takeIDs);
  if (flushed.dropped) throwDropped();
  if (!flushed.ok()) throwFailure(flushed.failure);
  // Takes and files are counted separately and each gets its own plural, as in "1 take permanently
  // deleted; 2 unused media files removed."
  const NativeTakeFlush gone = *flushed.value;
  studio_.record(takes(static_cast<std::int64_t>(gone.takes)) + " permanently deleted; " + std::to_string(gone.files) +
                 (gone.files == 1 ? " unused media file" : " unused media files") + " removed.");
  auto reload = afterTrashChange();
  co_await reload;
}

QCoro::Task<> TakeActions::refreshTrashCount() {
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    // With no engine the count goes to zero, whereas a failed read further down keeps the last
    // known number.
    setTrashCount(0);
    co_return;
  }
  auto counted = co_await awaitEngine(this, pools_.shortCalls, engine, &trashSize, chapterID);
  // A count read for a chapter no longer selected would show on the wrong trash button.
  if (!counted.ok() || studio_.selectedChapterID_ != chapterID) co_return;
  setTrashCount(static_cast<std::int64_t>(*counted.value));
}

// Shared ending of delete, restore and flush. The steps run one after another, and self is checked
// between them because the object may be destroyed during each wait.
QCoro::Task<> TakeActions::afterTrashChange() {
  QPointer<TakeActions> self(this);
  auto& window = studio_.takeWindow();
  auto reload = window.reloadWindowAndScenes();
  co_await reload;
  if (!self) co_return;
  // The filtered list is a separate copy that the window reload does not rebuild here, so an
  // active filter is matched again; otherwise trashed takes could linger in it.
  if (filterActive()) {
    auto filter = applyTakeFilter();
    co_await filter;
    if (!self) co_return;
  }
  auto count = refreshTrashCount();
  co_await count;
  if (!self) co_return;
  auto lists = studio_.session().refresh();
  co_await lists;
}

// ---- Take tools

std::optional<std::string> TakeActions::takeToolJob() const {
  // Passes on just the text of the runner's status; no status means no tool line to show.
  if (auto status = tools_->status()) return status->text;
  return std::nullopt;
}

std::optional<TakeActions::ToolResult> TakeActions::takeToolResult() const {
  if (auto outcome = tools_->result()) return ToolResult{outcome->message, outcome->failed};
  return std::nullopt;
}

// Packs the request into a job with three callbacks: estimate prices it, work runs it on the
// engine, and afterRun reloads the window. They capture copies because they run after this method
// has returned.
void TakeActions::applyTakeTool(const NativeTakeToolRequest& request, std::vector<std::string> takeIDs) {
  const std::string title = NativeTakeTools::title(request.tool);
  const auto& environment = studio_.session().environment();
  NativeScriptModels::Credentials credentials = environment.scriptCredentials;
  // Credentials supplied by the environment win; otherwise each account is looked up in
  // NativeSecrets when it is needed.
  if (!credentials) credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  TakeToolSend send;
  if (environment.scriptSend) {
    // An injected sender takes no stop token, so a stop can't cut short an exchange it has under
    // way.
    send = [injected = environment.scriptSend](const platform::HttpRequest& exchange, std::stop_token) {
      return injected(exchange);
    };
  } else {
    // A stop aborts the exchanges under way, so a stopped tool never waits for the model.
    send = [](const platform::HttpRequest& exchange, std::stop_token stop) {
      // The sender is built anew for each exchange because it has to be bound to the stop token of
      // the run that makes it.
      return NativeScriptModels::makeDefaultSend({}, {}, stop)(exchange);
    };
  }

  PaidJobRunner::Job job;
  job.title = {title + "\u2026", std::nullopt};
  // Each take is an anchor under a "take:" prefix, so id 7f becomes "take:7f" and can't be
  // confused with a bare id.
  for (const auto& id : takeIDs) job.anchors.push_back("take:" + id);
  // Every tool is priced as writing sound effects, the one that may call a text model.
  job.estimate = [title, takeIDs, model = request.model](NativeEngine& engine, const std::string& chapterID) {
    return estimateWriting(engine, chapterID, title, takeIDs, NativeCostStep::soundEffects, model);
  };
  job.work = [takeIDs, request, credentials, send](NativeEngine& engine, const std::string& chapterID,
                                                   const PaidJobProgress& progress, std::stop_token stop) {
    return vb::applyTakeTool(engine, chapterID, takeIDs, request, credentials, send, 5, progress.text(), {}, {}, stop);
  };
  QPointer<TakeActions> self(this);
  job.afterRun = [self](PaidJobEnd end) -> QCoro::Task<> {
    // If the user has moved to another chapter while the job ran, the reload is skipped, because
    // the window no longer shows the takes that were worked on.
    if (!self || self->studio_.selectedChapterID_ != end.chapterID) co_return;
    auto& window = self->studio_.takeWindow();
    auto reload = window.reloadWindowAndScenes();
    co_await reload;
  };
  tools_->start(std::move(job));
}

void TakeActions::stopTakeTool() { tools_->stop(); }

void TakeActions::setTakeToolJob(const std::string& text) { tools_->setStatus({}, PaidJobStatus{text, std::nullopt}); }

void TakeActions::setTakeToolResult(std::optional<ToolResult> result) {
  // An absent result clears the outcome held by the runner; takeToolResult then returns nullopt as
  // well.
  if (!result) {
    tools_->setResult({}, std::nullopt);
    return;
  }
  tools_->setResult({}, PaidJobOutcome{result->message, result->failed});
}

// ---- Direct changes

QCoro::Task<> TakeActions::setTakeLinks(std::string takeID, NativeKeyframeSubjects subjects) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<TakeActions> self(this);
  auto saved = co_await awaitEngine(this, pools_.shortCalls, engine, &linkNow, chapterID, takeID, subjects.characters,
                                    subjects.objects);
  if (saved.dropped) throwDropped();
  if (!saved.ok()) throwFailure(saved.failure);
  studio_.record("Saved the keyframe\u2019s characters and objects to the take\u2019s links.");
  // The revision is raised after the save has succeeded and before the window reloads, so a failed
  // save does not announce a cast change.
  studio_.raiseCastRevision();
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
}

// Runs on the long-job pool, unlike the short calls above, and returns the engine's result after
// logging a summary and reloading the takes.
QCoro::Task<NativeSubjectSwapResult> TakeActions::replaceSubjects(std::vector<std::string> takeIDs,
                                                                  std::vector<NativeSubjectSwap> swaps,
                                                                  bool renameInDirections, bool updatePrompt,
                                                                  SwapProgress progress) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<TakeActions> self(this);
  // The engine tells its progress on its own thread; the caller hears it here, while the studio lives.
  SubjectSwapProgress told;
  // Without a progress callback told stays empty and is passed on like that.
  if (progress) {
    told = [self, progress](std::int64_t done, std::int64_t total, const std::string& label) {
      // The queued call carries its own copy of the label, since the engine's reference may be
      // gone by delivery. self is tested again there because the object can be destroyed while the
      // call waits in the queue.
      QMetaObject::invokeMethod(
          self.data(),
          [self, progress, done, total, label] {
            if (self) progress(done, total, label);
          },
          Qt::QueuedConnection);
    };
  }
  auto swapped = co_await awaitEngine(this, pools_.longJobs, engine, &swapNow, chapterID, takeIDs, swaps,
                                      renameInDirections, updatePrompt, told);
  if (swapped.dropped) throwDropped();
  if (!swapped.ok()) throwFailure(swapped.failure);
  NativeSubjectSwapResult result = std::move(*swapped.value);

  // Two takes and one swap read, for example, "Changed Ann to Bea in 2 takes; their prompts were
  // updated and their keyframes need updating."
  std::string line = "Changed ";
  for (std::size_t i = 0; i < swaps.size(); ++i) {
    if (i > 0) line += ", ";
    line += swaps[i].from + " to " + swaps[i].to;
  }
  // Counts the takes the engine reports as changed, which can be fewer than were asked for when
  // some are locked.
  line += " in " + takes(static_cast<std::int64_t>(result.changed.size()));
  line += std::string("; their prompts were ") + (updatePrompt ? "updated" : "preserved") +
          " and their keyframes need updating.";
  if (result.restored > 0) {
    line += " " + takes(result.restored) + (result.restored == 1 ? " has its" : " have their") +
            " original recording back.";
  }
  // Locked takes are listed by the numbers the engine returns, not by id, and do not make the
  // operation fail.
  if (!result.locked.empty()) {
    line += " Locked takes left unchanged: ";
    for (std::size_t i = 0; i < result.locked.size(); ++i) {
      if (i > 0) line += ", ";
      line += std::to_string(result.locked[i]);
    }
    line += ".";
  }
  studio_.record(line);
  studio_.raiseCastRevision();
  studio_.raiseQueueRevision();
  studio_.raiseStoryboardRevision();
  // Voice listeners are told only when at least one original recording came back; the cast, queue
  // and storyboard revisions go up after any successful swap.
  if (result.restored >= 1) studio_.raiseVoiceRevision();
  auto reload = studio_.loadTakes();
  co_await reload;
  // The object may have been destroyed during the reload. The caller then gets the dropped error
  // even though the engine has already made the swap.
  if (!self) throwDropped();
  co_return result;
}

}  // namespace vb

// Before any Qt header: Qt's `slots` keyword macro would break the task context's members.
#include "Platform/TaskContext.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"

#include "Vellumbright/StudioModel/TakeWindowController.hpp"

#include <algorithm>

#include <QMetaObject>
#include <QPointer>

#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "VellumbrightCore/Keyframes/SceneDetection.hpp"
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

// The engine reads below, as plain functions for `awaitEngine`.
NativeTakeWindow readWindow(NativeEngine& engine, const std::string& chapterID, std::int64_t offset, std::int64_t limit) {
  return takeWindow(engine, chapterID, offset, limit);
}

NativeSceneMap readSceneMap(NativeEngine& engine, const std::string& chapterID) { return sceneMap(engine, chapterID); }

std::vector<NativeAsset> readAssets(NativeEngine& engine, const std::string& chapterID) { return assets(engine, chapterID); }

std::optional<Take> readTake(NativeEngine& engine, const std::string& chapterID, const std::optional<std::string>& takeID) {
  // With no take selected there is nothing to read, and the empty result makes `loadTakes` keep
  // the snapshot it has.
  if (!takeID) return std::nullopt;
  return indexedTake(engine, chapterID, *takeID);
}

using TakeMedia = std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>;

// Returns the still first and the movie second, the order in which `loadVideo` unpacks them.
// Either can be missing.
TakeMedia readMedia(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto still = keyframe(engine, chapterID, takeID);
  auto movie = video(engine, chapterID, takeID);
  return {std::move(still), std::move(movie)};
}

using FilteredKeyframes = std::map<std::string, std::filesystem::path>;

FilteredKeyframes readKeyframes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids) {
  return takeKeyframes(engine, chapterID, ids);
}

FilteredKeyframes readEndKeyframes(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids) {
  return takeEndKeyframes(engine, chapterID, ids);
}

void writeTakeFrameMode(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                        const std::optional<NativeFrameMode>& mode) {
  setTakeFrameMode(engine, chapterID, takeIDs, mode);
}

void writeSceneFrames(NativeEngine& engine, const std::string& chapterID, const std::string& sceneID,
                      const std::optional<NativeFrameMode>& mode, const std::optional<bool>& chain) {
  setSceneFrames(engine, chapterID, sceneID, mode, chain);
}

void writeChapterFrames(NativeEngine& engine, const std::string& chapterID, const NativeFrameMode& mode, const bool& chain) {
  setVellumbrights(engine, chapterID, mode, chain);
}

// The pass is billed to the chapter (and through it to its book) by the meter.
std::size_t detectNow(NativeEngine& engine, const std::string& chapterID,
                      const std::function<std::optional<std::string>(const std::string&)>& credentials,
                      const std::function<std::string(const platform::HttpRequest&)>& send,
                      const std::function<void(const std::string&)>& progress) {
  NativeMeterContext context;
  context.chapterID = chapterID;
  // The context is set here, inside the function the pool runs, so that it holds on the thread
  // doing the detection. It lasts until the function returns and so covers the whole pass.
  TaskContext::Scope scope(std::move(context));
  return detectScenes(engine, chapterID, credentials, send, progress);
}

struct StageSets {
  std::set<std::string> current;
  std::set<std::string> stale;
};

StageSets readStageScenes(NativeEngine& engine, const std::string& chapterID, const StageReads& reads) {
  NativeStageScenes scenes = reads.scenes(engine, chapterID);
  StageSets sets;
  // Only the take ids are kept from the current scenes; the values stored under them are not
  // needed for the sets.
  for (const auto& entry : scenes.current) sets.current.insert(entry.first);
  sets.stale = std::move(scenes.stale);
  return sets;
}

std::set<std::string> readStageBasis(NativeEngine& engine, const std::string& chapterID, const StageReads& reads) {
  return reads.basis(engine, chapterID);
}

}  // namespace

TakeWindowController::TakeWindowController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools)
    : studio_(studio),
      pools_(pools),
      loader_(environment.takeWindowLoader),
      stageReads_(environment.stageReads),
      credentials_(environment.scriptCredentials),
      send_(environment.scriptSend),
      makePlayer_(environment.makeVideoPlayer) {
  // Readers and makers the environment leaves empty get their defaults here. `loader_` has none:
  // when it is empty, `loadTakeWindow` reads the window from the engine.
  if (!stageReads_.scenes) stageReads_.scenes = [](NativeEngine& engine, const std::string& id) { return stageScenes(engine, id); };
  if (!stageReads_.basis) {
    stageReads_.basis = [](NativeEngine& engine, const std::string& id) { return stageBasisTakeIDs(engine, id); };
  }
  if (!credentials_) credentials_ = [](const std::string& account) { return NativeSecrets::read(account); };
  if (!send_) send_ = [](const platform::HttpRequest& request) { return NativeScriptModels::defaultSend(request); };
  if (!makePlayer_) makePlayer_ = [] { return makeMediaVideoPlayer(); };
}

TakeWindowController::~TakeWindowController() = default;

// ---- Chapter switch

void TakeWindowController::cancelLoad() {
  // The waiting coroutine holds its own pointer to this object, so it still sees the flag after
  // `load_` is reset. The read is not interrupted; its page is thrown away on arrival.
  if (load_) load_->cancelled = true;
  load_.reset();
  loadingWindow_.reset();
}

void TakeWindowController::prepareTakeChapter(const std::string& chapterID) {
  auto& m = studio_;
  // Calling this again for the loaded chapter does nothing, so each load can call it first without
  // losing the selection or the window.
  if (m.loadedChapterID_ == chapterID) return;
  cancelLoad();
  // Makes a page still on its way for the previous chapter count as outdated when it arrives.
  ++generation_;
  m.loadedChapterID_ = chapterID;
  m.takes_.clear();
  m.takeKeyframes_.clear();
  m.takeEndKeyframes_.clear();
  // Whether there was anything to clear is noted before clearing, so that the narrower signals go
  // out only for a real change. The signals come last, when listeners can no longer see a mix of
  // two chapters.
  const bool mapChanged = !(m.sceneMap_ == NativeSceneMap::empty());
  m.sceneMap_ = NativeSceneMap::empty();
  const bool assetsChanged = !m.assets_.empty();
  m.assets_.clear();
  m.selectedTakeSnapshot_.reset();
  const bool hadTake = m.selectedTakeID_.has_value();
  m.selectedTakeID_.reset();
  m.detailFocus_ = {};
  m.takeWindowStart_ = 0;
  m.desiredTakeStart_ = 0;
  m.desiredTakeCount_ = windowLimit;
  m.totalTakes_ = 0;
  // The chapter's own count stands in until the first window brings its total, and
  // `loadTakeWindow` uses it to work out how many takes to expect.
  if (auto chapter = m.selectedChapter()) m.totalTakes_ = chapter->shots;
  m.takeWindowError_.reset();
  emit m.changed();
  emit m.takesChanged();
  if (assetsChanged) emit m.assetsChanged();
  if (mapChanged) emit m.sceneMapChanged();
  if (hadTake) emit m.selectedTakeIDChanged();
}

void TakeWindowController::resetTakes() {
  auto& m = studio_;
  cancelLoad();
  ++generation_;
  // The load cancelled above returns without clearing this mark, so it has to be cleared here.
  m.loading_ = false;
  m.takes_.clear();
  const bool assetsChanged = !m.assets_.empty();
  m.assets_.clear();
  m.takeKeyframes_.clear();
  m.totalTakes_ = 0;
  m.selectedTakeSnapshot_.reset();
  const bool hadTake = m.selectedTakeID_.has_value();
  m.selectedTakeID_.reset();
  m.detailFocus_ = {};
  // Forgetting the chapter makes the next `prepareTakeChapter` start afresh, even when the same
  // chapter is opened again.
  m.loadedChapterID_.reset();
  emit m.changed();
  emit m.takesChanged();
  if (assetsChanged) emit m.assetsChanged();
  if (hadTake) emit m.selectedTakeIDChanged();
}

// ---- Window load

QCoro::Task<> TakeWindowController::loadTakeWindow(std::int64_t start, std::int64_t count, bool force) {
  auto& m = studio_;
  if (!m.selectedChapterID_) co_return;
  const std::string chapterID = *m.selectedChapterID_;
  const auto engine = m.session().engine();
  // An injected loader works without an engine; only the built-in read needs one.
  if (!loader_ && !engine) co_return;
  prepareTakeChapter(chapterID);

  // A start of -5 becomes 0 and a count of 0 becomes 1. The clamped pair is also what later
  // reloads repeat, through `desiredTakeStart_` and `desiredTakeCount_`.
  const std::int64_t s = std::max<std::int64_t>(start, 0);
  const std::int64_t c = std::clamp<std::int64_t>(count, 1, windowLimit);
  bool changedHere = m.desiredTakeStart_ != s || m.desiredTakeCount_ != c;
  m.desiredTakeStart_ = s;
  m.desiredTakeCount_ = c;
  // The same window is already on its way, so this call leaves it to finish. A forced call goes
  // on, because the data may have changed since that read began.
  if (!force && load_ && loadingWindow_ == std::make_pair(s, c)) co_return;

  cancelLoad();
  const std::uint64_t generation = ++generation_;
  changedHere = changedHere || m.takeWindowError_.has_value();
  m.takeWindowError_.reset();

  // The number of takes this window should hold: with 130 in total and a count of 50, a start of
  // 100 gives 30, and a start of 140 gives 0 because the difference is held at zero.
  const auto expected = static_cast<std::size_t>(std::min(std::max<std::int64_t>(m.totalTakes_ - s, 0), c));
  // The window is already in place, so nothing is read. A part-filled or empty one fails this test
  // and is loaded.
  if (!force && m.takeWindowStart_ == s && !m.takes_.empty() && m.takes_.size() == expected) {
    // The mark may still be set by the load just cancelled, which will not clear it itself.
    changedHere = changedHere || m.loading_;
    m.loading_ = false;
    if (changedHere) {
      emit m.changed();
      emit m.takesChanged();
    }
    co_return;
  }

  auto load = std::make_shared<Load>();
  load_ = load;
  loadingWindow_ = std::make_pair(s, c);
  m.loading_ = true;
  emit m.changed();
  emit m.takesChanged();

  QPointer<TakeWindowController> self(this);
  std::optional<NativeTakeWindow> page;
  std::optional<std::string> failure;
  if (loader_) {
    try {
      auto pending = loader_(chapterID, s, c);
      page = co_await pending;
    } catch (const NativeFailure& error) {
      failure = error.message;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "The engine operation failed.";
    }
    // The loader's task says nothing about the controller's life, so it is checked here. On the
    // engine path the reply's `dropped` does that job.
    if (!self) co_return;
  } else {
    auto pending = awaitEngine(this, pools_.shortCalls, engine, &readWindow, chapterID, s, c);
    auto reply = co_await pending;
    if (reply.dropped) co_return;
    if (reply.ok()) {
      page = std::move(*reply.value);
    } else {
      failure = reply.failure ? reply.failure->message : std::string("The engine operation failed.");
    }
  }

  // A newer load, a chapter switch or a reset has taken over if either test fails. Returning at
  // once leaves `loading_` and `load_` to whoever owns them now.
  const bool current = generation_ == generation && !load->cancelled;
  if (!current) co_return;
  // A page for a chapter that is no longer selected is not applied, but the loading state below
  // still ends.
  if (page && m.selectedChapterID_ == chapterID) {
    applyWindow(std::move(*page));
  } else if (failure) {
    m.takeWindowError_ = failure;
    m.setError(failure);
  }
  m.loading_ = false;
  load_.reset();
  loadingWindow_.reset();
  emit m.changed();
  emit m.takesChanged();
}

void TakeWindowController::applyWindow(NativeTakeWindow window) {
  auto& m = studio_;
  // Saved before the list is replaced, so a selected take that falls outside the new window can
  // still be shown.
  if (auto shown = m.selectedTake()) m.selectedTakeSnapshot_ = std::move(shown);
  m.takes_ = std::move(window.items);
  m.takeKeyframes_ = std::move(window.keyframes);
  m.takeEndKeyframes_ = std::move(window.endKeyframes);
  // The offset comes from the page, not from the request, so the stored start matches the takes
  // actually held.
  m.takeWindowStart_ = window.offset;
  m.totalTakes_ = window.total;
  if (m.selectedTakeID_) {
    // If the selected take is in the new window, its fresh record replaces the older snapshot
    // saved above.
    for (const auto& take : m.takes_) {
      if (take.id == *m.selectedTakeID_) {
        m.selectedTakeSnapshot_ = take;
        break;
      }
    }
  } else if (!m.takes_.empty()) {
    // With nothing selected, the first take is chosen. The snapshot is set before the id, so that
    // listeners to the selection find the matching record.
    m.selectedTakeSnapshot_ = m.takes_.front();
    m.detailFocus_ = {};
    m.setSelectedTakeID(m.takes_.front().id);
  }
}

// ---- Chapter state

QCoro::Task<> TakeWindowController::loadTakes() {
  auto& m = studio_;
  const auto engine = m.session().engine();
  if (!engine || !m.selectedChapterID_) {
    resetTakes();
    co_return;
  }
  const std::string chapterID = *m.selectedChapterID_;
  prepareTakeChapter(chapterID);
  auto reloaded = reloadWindowAndScenes();
  // False means the controller is gone, and then no member may be touched.
  if (!co_await reloaded) co_return;

  // Read after the reload, which may itself have selected the first take.
  const std::optional<std::string> takeID = m.selectedTakeID_;
  auto assetsCall = awaitEngine(this, pools_.shortCalls, engine, &readAssets, chapterID);
  auto found = co_await assetsCall;
  if (found.dropped) co_return;
  std::optional<std::string> failure = found.failure ? std::optional(found.failure->message) : std::nullopt;
  std::optional<Take> record;
  if (!failure) {
    auto takeCall = awaitEngine(this, pools_.shortCalls, engine, &readTake, chapterID, takeID);
    auto take = co_await takeCall;
    if (take.dropped) co_return;
    if (take.failure) failure = take.failure->message;
    else record = std::move(*take.value);
  }
  // The user may have switched chapters during the reads; neither the results nor an error for the
  // old chapter belong on screen then.
  if (m.selectedChapterID_ != chapterID) co_return;
  if (failure) {
    m.setError(failure);
    co_return;
  }
  if (m.assets_ != *found.value) {
    m.assets_ = std::move(*found.value);
    emit m.changed();
    emit m.assetsChanged();
  }
  // Assets belong to the chapter and were applied above whatever is selected. The record belongs
  // to one take, so it is dropped if the selection has moved.
  if (m.selectedTakeID_ != takeID) co_return;
  if (record && m.selectedTakeSnapshot_ != record) {
    m.selectedTakeSnapshot_ = std::move(record);
    emit m.changed();
    emit m.takesChanged();
  }
}

QCoro::Task<> TakeWindowController::loadVideo() {
  auto& m = studio_;
  // The old media is cleared and announced before the read starts, so the previous take's video is
  // not shown while the new one is looked up.
  const bool hadMedia = m.player_ || m.videoURL_ || m.keyframeURL_;
  if (m.player_) m.player_->pause();
  m.player_.reset();
  m.videoURL_.reset();
  m.keyframeURL_.reset();
  if (hadMedia) {
    emit m.changed();
    emit m.mediaChanged();
  }
  const auto engine = m.session().engine();
  if (!engine || !m.selectedChapterID_ || !m.selectedTakeID_) co_return;
  const std::string chapterID = *m.selectedChapterID_;
  const std::string takeID = *m.selectedTakeID_;
  auto call = awaitEngine(this, pools_.shortCalls, engine, &readMedia, chapterID, takeID);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  // Selecting another take or chapter during the read makes this answer outdated.
  if (m.selectedChapterID_ != chapterID || m.selectedTakeID_ != takeID) co_return;
  if (!reply.ok()) {
    m.setError(reply.failure ? reply.failure->message : std::string("The engine operation failed."));
    co_return;
  }
  auto [still, movie] = std::move(*reply.value);
  // The cleared state has been announced already, so a take without media needs no second signal.
  if (!still && !movie) co_return;
  m.keyframeURL_ = std::move(still);
  m.videoURL_ = std::move(movie);
  // A take with only a still gets no player. A movie is loaded here but not started.
  if (m.videoURL_) {
    m.player_ = makePlayer_();
    m.player_->load(*m.videoURL_);
  }
  emit m.changed();
  emit m.mediaChanged();
}

// ---- Scenes and keyframes

QCoro::Task<> TakeWindowController::refreshScenes() {
  auto& m = studio_;
  const auto engine = m.session().engine();
  if (!engine || !m.selectedChapterID_) co_return;
  const std::string chapterID = *m.selectedChapterID_;
  auto call = awaitEngine(this, pools_.shortCalls, engine, &readSceneMap, chapterID);
  auto reply = co_await call;
  if (reply.dropped || m.selectedChapterID_ != chapterID) co_return;
  // A failed read shows as an empty scene map and raises no error, so scenes from an earlier state
  // do not linger.
  NativeSceneMap map = reply.ok() ? std::move(*reply.value) : NativeSceneMap::empty();
  if (map == m.sceneMap_) co_return;
  m.sceneMap_ = std::move(map);
  emit m.changed();
  emit m.sceneMapChanged();
}

QCoro::Task<bool> TakeWindowController::reloadWindowAndScenes() {
  auto& m = studio_;
  // A step that finds the studio gone returns quietly; what follows it must not run then.
  QPointer<TakeWindowController> self(this);
  // Forced, because the takes may have changed while the window's position and size stayed the
  // same; an unforced call would find the window in place and read nothing.
  auto window = loadTakeWindow(m.desiredTakeStart_, m.desiredTakeCount_, true);
  co_await window;
  if (!self) co_return false;
  auto scenes = refreshScenes();
  co_await scenes;
  // True tells the caller only that the controller still exists, not that the window or the scenes
  // were read without failure.
  co_return static_cast<bool>(self);
}

QCoro::Task<bool> TakeWindowController::reloadWindowScenesAndVideo() {
  QPointer<TakeWindowController> self(this);
  auto reload = reloadWindowAndScenes();
  if (!co_await reload) co_return false;
  auto video = loadVideo();
  co_await video;
  co_return static_cast<bool>(self);
}

QCoro::Task<> TakeWindowController::keyframesChanged() {
  auto& m = studio_;
  auto reloaded = reloadWindowAndScenes();
  if (!co_await reloaded) co_return;
  const auto engine = m.session().engine();
  // The filtered list keeps keyframe maps of its own, which the window reload does not touch, so
  // they are read again for the filtered takes.
  if (m.filteredTakes_ && engine && m.selectedChapterID_) {
    const std::string chapterID = *m.selectedChapterID_;
    std::vector<std::string> ids;
    for (const auto& take : *m.filteredTakes_) ids.push_back(take.id);
    auto opening = awaitEngine(this, pools_.shortCalls, engine, &readKeyframes, chapterID, ids);
    auto first = co_await opening;
    if (first.dropped) co_return;
    // A failed read keeps the earlier map, and an unchanged one sends no signal.
    if (first.ok() && m.filteredKeyframes_ != *first.value) {
      m.filteredKeyframes_ = std::move(*first.value);
      emit m.changed();
      emit m.sceneMapChanged();
    }
    auto closing = awaitEngine(this, pools_.shortCalls, engine, &readEndKeyframes, chapterID, ids);
    auto last = co_await closing;
    if (last.dropped) co_return;
    if (last.ok() && m.filteredEndKeyframes_ != *last.value) {
      m.filteredEndKeyframes_ = std::move(*last.value);
      emit m.changed();
      emit m.sceneMapChanged();
    }
  }
  auto media = loadVideo();
  co_await media;
}

void TakeWindowController::detectScenes() {
  auto& m = studio_;
  const auto engine = m.session().engine();
  // The mark is set before the pass starts, so a second call returns here while one is running.
  if (!engine || !m.selectedChapterID_ || m.detectingScenes_) return;
  m.detectingScenes_ = true;
  emit m.changed();
  emit m.sceneMapChanged();
  m.record("Finding the chapter\u2019s scenes\u2026");
  runDetection(engine, *m.selectedChapterID_);
}

QCoro::Task<> TakeWindowController::runDetection(std::shared_ptr<NativeEngine> engine, std::string chapterID) {
  auto& m = studio_;
  QPointer<TakeWindowController> self(this);
  std::function<void(const std::string&)> progress = [self](const std::string& message) {
    // Progress can arrive on the pool's thread, so each line is queued to the controller's thread.
    // `self` is tested again there, as the controller may go away before the line's turn comes.
    QMetaObject::invokeMethod(
        self.data(),
        [self, message] {
          if (self) self->studio_.record(message);
        },
        Qt::QueuedConnection);
  };
  // Runs on the pool for long jobs, so window and media reads on the other pool are not held up
  // behind it.
  auto call = awaitEngine(this, pools_.longJobs, engine, &detectNow, chapterID, credentials_, send_, progress);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  if (reply.ok()) {
    const std::size_t found = *reply.value;
    // One scene gives "Found 1 scene."; zero or several take the plural, as in "Found 0 scenes."
    m.record("Found " + std::to_string(found) + " scene" + (found == 1 ? "" : "s") + ".");
    auto refresh = keyframesChanged();
    co_await refresh;
    if (!self) co_return;
  } else {
    m.setError(reply.failure ? reply.failure->message : std::string("The engine operation failed."));
  }
  // Cleared after the refresh, so no new pass can begin until the scenes just found have been
  // reloaded.
  m.detectingScenes_ = false;
  emit m.changed();
  emit m.sceneMapChanged();
}

// ---- Framing

QCoro::Task<> TakeWindowController::afterFraming(std::optional<std::string> failure) {
  // Shared ending of the three framing changes below: a refusal is shown and nothing is reloaded,
  // while a success reloads the window, scenes, keyframes and video that may depend on the frames.
  if (failure) {
    studio_.setError(failure);
    co_return;
  }
  auto refresh = keyframesChanged();
  co_await refresh;
}

QCoro::Task<> TakeWindowController::setTakeFrameMode(std::vector<std::string> takeIDs, std::optional<NativeFrameMode> mode) {
  const auto engine = studio_.session().engine();
  // An empty list of takes returns before the engine call, which also spares the full reload that
  // follows a change.
  if (!engine || !studio_.selectedChapterID_ || takeIDs.empty()) co_return;
  const std::string chapterID = *studio_.selectedChapterID_;
  auto call = awaitEngine(this, pools_.shortCalls, engine, &writeTakeFrameMode, chapterID, takeIDs, mode);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  auto next = afterFraming(reply.failure ? std::optional(reply.failure->message) : std::nullopt);
  co_await next;
}

QCoro::Task<> TakeWindowController::setSceneFrames(std::string sceneID, std::optional<NativeFrameMode> mode,
                                                   std::optional<bool> chain) {
  const auto engine = studio_.session().engine();
  if (!engine || !studio_.selectedChapterID_) co_return;
  const std::string chapterID = *studio_.selectedChapterID_;
  // `mode` and `chain` are passed on as given, each possibly empty; what an empty one means is
  // left to the engine.
  auto call = awaitEngine(this, pools_.shortCalls, engine, &writeSceneFrames, chapterID, sceneID, mode, chain);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  auto next = afterFraming(reply.failure ? std::optional(reply.failure->message) : std::nullopt);
  co_await next;
}

QCoro::Task<> TakeWindowController::setVellumbrights(NativeFrameMode mode, bool chain) {
  const auto engine = studio_.session().engine();
  if (!engine || !studio_.selectedChapterID_) co_return;
  const std::string chapterID = *studio_.selectedChapterID_;
  auto call = awaitEngine(this, pools_.shortCalls, engine, &writeChapterFrames, chapterID, mode, chain);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  auto next = afterFraming(reply.failure ? std::optional(reply.failure->message) : std::nullopt);
  co_await next;
}

// ---- Stage sets

void TakeWindowController::setStageSets(std::set<std::string> current, std::set<std::string> stale) {
  auto& m = studio_;
  // Both sets are compared before either is written, so a refresh that finds the same takes sends
  // no signals.
  if (m.stageTakeIDs_ == current && m.staleStageTakeIDs_ == stale) return;
  m.stageTakeIDs_ = std::move(current);
  m.staleStageTakeIDs_ = std::move(stale);
  emit m.changed();
  emit m.stageSetsChanged();
}

QCoro::Task<> TakeWindowController::refreshStageScenes() {
  auto& m = studio_;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = m.connectedEngine();
  } catch (const NativeFailure&) {
    // Without a connection there are no stage scenes to show, so both sets are emptied instead of
    // passing the failure on.
    setStageSets({}, {});
    co_return;
  }
  auto call = awaitEngine(this, pools_.shortCalls, engine, &readStageScenes, chapterID, stageReads_);
  auto reply = co_await call;
  if (reply.dropped) co_return;
  if (!reply.ok()) {
    setStageSets({}, {});
    co_return;
  }
  // A switch of chapter during the read leaves the sets to the refresh for the new chapter.
  if (m.selectedChapterID_ != chapterID) co_return;
  StageSets sets = std::move(*reply.value);
  // Copied first, because the next line moves the set away and the basis check below still needs
  // it.
  const std::set<std::string> current = sets.current;
  setStageSets(std::move(sets.current), std::move(sets.stale));
  // Stays empty when there are no current scenes or the read fails, which clears the basis ids
  // kept from before.
  std::set<std::string> basis;
  if (!current.empty()) {
    auto basisCall = awaitEngine(this, pools_.shortCalls, engine, &readStageBasis, chapterID, stageReads_);
    auto read = co_await basisCall;
    if (read.dropped) co_return;
    if (read.ok()) {
      for (const auto& id : *read.value) {
        // Only takes with a current stage scene can be a basis: with current takes a and b, and b
        // and c read, just b is kept.
        if (current.count(id)) basis.insert(id);
      }
    }
  }
  // The chapter is checked again because the second read gave it another chance to change.
  if (m.selectedChapterID_ != chapterID || m.stageBasisIDs_ == basis) co_return;
  m.stageBasisIDs_ = std::move(basis);
  emit m.changed();
  emit m.stageSetsChanged();
}

}  // namespace vb

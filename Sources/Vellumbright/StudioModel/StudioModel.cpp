/*
 * Builds the studio's controllers around one session and two thread pools, holds the state they
 * and the views share, and takes everything down again in a fixed order. A write goes through a
 * setter that compares first, stores the value and then emits `changed()`; some setters add a
 * signal of their own for views that watch one value. Lookups such as the selected chapter, book
 * and take are worked out from the stored ids and lists at each call, so an id whose record is not
 * listed gives none instead of an outdated record. Controllers receive a reference to the model
 * while it is still being built, which is why some methods test a controller pointer before using
 * it.
 */
#include "Vellumbright/StudioModel/StudioModel.hpp"

#include <QPointer>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/CastController.hpp"
#include "Vellumbright/StudioModel/GuideController.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/MediaFolder.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StoryboardController.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/Overlays/EngineWait.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/QtTimelinePlayer.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

// The order of construction matters: the pools exist before the session, which is handed them, and
// the session exists before the controllers that read its environment.
StudioModel::StudioModel(StudioEnvironment environment, QObject* parent) : QObject(parent) {
  pools_.shortCalls = new QThreadPool(this);
  // Limits short calls to four at a time; the pool for long jobs keeps Qt's default limit.
  pools_.shortCalls->setMaxThreadCount(4);
  pools_.longJobs = new QThreadPool(this);
  session_ = std::make_unique<SessionController>(*this, std::move(environment), pools_);
  // `environment` has been moved into the session by now, so everything below must read the
  // session's copy through this reference and not the parameter.
  const auto& made = session_->environment();
  library_ = std::make_unique<LibraryActions>(*this, made.uuid, FilePanels(made.presentPanel, made.reportPanel));
  takeWindow_ = std::make_unique<TakeWindowController>(*this, made, pools_);
  stage_ = std::make_unique<StageLink>(*this, made, pools_, FilePanels(made.presentPanel, made.reportPanel));
  signIn_ = std::make_unique<SignInRequests>(made.timers);
  renders_ = std::make_unique<RenderController>(*this, made, pools_);
  guide_ = std::make_unique<GuideController>(*this);
  mediaFolder_ = std::make_unique<MediaFolder>(*this, FilePanels(made.presentPanel, made.reportPanel));
  scripts_ = std::make_unique<ScriptController>(*this, made);
  exports_ = std::make_unique<VideoExports>(*this, made, FilePanels(made.presentPanel, made.reportPanel));
  keyframes_ = std::make_unique<KeyframeController>(*this, FilePanels(made.presentPanel, made.reportPanel));
  takeActions_ = std::make_unique<TakeActions>(*this, pools_);
  storyboards_ = std::make_unique<StoryboardController>(*this);
  revisions_ = std::make_unique<RevisionController>(*this);
  cast_ = std::make_unique<CastController>(*this, FilePanels(made.presentPanel, made.reportPanel));
  media_ = std::make_unique<TakeMedia>(*this, made, pools_);
  audio_ = std::make_unique<AudioBatches>(*this, pools_);
  voices_ = std::make_unique<VoiceController>(*this, made, pools_);
  engineWait_ = std::make_unique<EngineWait>(made.timers, pools_.shortCalls);
  // Every engine the session sets or clears is the one the tracker probes.
  connect(session_.get(), &SessionController::changed, engineWait_.get(),
          [this] { engineWait_->setEngine(session_->engine()); });
  // Looked up at each call and not copied here, so a render target changed later is the one the
  // cost model sees.
  costs.renderConfiguration = [this] { return renderServers.configuration(); };

  // Settings the model starts from; a value of another shape falls back to the default.
  const auto& fallback = session_->environment().defaultMediaDirectory;
  try {
    // `value_or` has its argument evaluated first, so the default folder is worked out even when a
    // saved one is found.
    mediaDirectory_ = platform::UserDefaults::standard().string("native.mediaDirectory").value_or(fallback());
  } catch (...) {
    mediaDirectory_ = fallback();
  }
  costs.setEngineCalls(pools_.shortCalls);
  costs.setTimers(session_->sharedTimers());
  // A question answered with "Switch to a Local Option…" opens the book's cost settings.
  costs.openBookSettings = [self = QPointer<StudioModel>(this)](const std::optional<std::string>& bookID) {
    // The callback holds a guarded pointer, so a question answered after the model is gone does
    // nothing.
    if (!self) return;
    std::optional<Book> book;
    if (bookID) {
      for (const auto& listed : self->books()) {
        if (listed.id == *bookID) book = listed;
      }
    }
    // Falls back to the selected book both when the question named no book and when the named one
    // is no longer listed. If there is no selected book either, this writes none, which leaves the
    // settings closed.
    self->setCostSettingsBook(book ? book : self->selectedBook());
  };
  // Signal to signal: a view bound to the model's `changed()` also hears of changes inside these
  // controllers without knowing them.
  connect(&costs, &CostModel::changed, this, &StudioModel::changed);
  connect(session_.get(), &SessionController::changed, this, &StudioModel::changed);
  connect(library_.get(), &LibraryActions::libraryRequestsChanged, this, &StudioModel::changed);
  connect(stage_.get(), &StageLink::stageRequestsChanged, this, &StudioModel::changed);
  connect(signIn_.get(), &SignInRequests::changed, this, &StudioModel::changed);
  connect(guide_.get(), &GuideController::guideChanged, this, &StudioModel::changed);
  connect(mediaFolder_.get(), &MediaFolder::settingsSideChanged, this, &StudioModel::changed);
  // A model given its take windows (a test) makes no network call at launch.
  if (!made.takeWindowLoader) {
    // The table of model prices is brought up to date once per launch; its answer is not waited for.
    pools_.shortCalls->start([] {
      // A failed refresh is dropped here because an exception leaving a pool task would end the
      // process. The task captures nothing of the model.
      try {
        NativeModelPrices::refresh(false, std::nullopt, platform::Clock::now(), NativeModelPrices::defaultFetch());
      } catch (...) {
      }
    });
  }
  connect(scripts_.get(), &ScriptController::scriptJobsChanged, this, &StudioModel::changed);
  connect(exports_.get(), &VideoExports::exportRevisionChanged, this, &StudioModel::changed);
  connect(media_.get(), &TakeMedia::changed, this, &StudioModel::changed);
  connect(audio_.get(), &AudioBatches::changed, this, &StudioModel::changed);
  connect(voices_.get(), &VoiceController::changed, this, &StudioModel::changed);
}

// Work is stopped before anything is destroyed: the session and the media folder are shut down,
// waiting cost questions are refused, and then both pools are drained. Only after that do the
// controllers go, since a task still running could be using one of them.
StudioModel::~StudioModel() {
  session_->shutDown();
  mediaFolder_->shutDown();
  costs.refuseWaiting();
  // Blocks the main thread until each queued and running task has ended, so a slow call here
  // delays the quit.
  pools_.shortCalls->waitForDone();
  pools_.longJobs->waitForDone();
  // Replies still on their way find their receivers gone.
  cast_.reset();
  // The explicit resets replace the reverse order of declaration that the members would otherwise
  // follow. The session goes last of these because the controllers were built on it; the pools are
  // children of the model and outlive them all.
  revisions_.reset();
  storyboards_.reset();
  mediaFolder_.reset();
  guide_.reset();
  takeActions_.reset();
  keyframes_.reset();
  exports_.reset();
  scripts_.reset();
  voices_.reset();
  audio_.reset();
  media_.reset();
  renders_.reset();
  signIn_.reset();
  stage_.reset();
  takeWindow_.reset();
  library_.reset();
  session_.reset();
}

// ---- Setters: announce only real changes

void StudioModel::setError(std::optional<std::string> error) { assign(error_, std::move(error)); }
void StudioModel::setWorking(bool working) { assign(working_, working); }
// Written out instead of using `assign` because it has a second signal to send. The value is
// stored before either signal, so a listener reads the new problem.
void StudioModel::setServerProblem(std::optional<std::string> problem) {
  if (serverProblem_ == problem) return;
  serverProblem_ = std::move(problem);
  emit serverProblemChanged();
  emit changed();
}
void StudioModel::setBooks(std::vector<Book> books) { assign(books_, std::move(books)); }
void StudioModel::setChapters(std::vector<Chapter> chapters) { assign(chapters_, std::move(chapters)); }
void StudioModel::setRenderJobs(std::vector<NativeRenderJob> jobs) {
  emit renderJobsChanged();
  assign(renderJobs_, std::move(jobs));
}
void StudioModel::setTakeFilter(const std::string& filter) { assign(takeFilter_, filter); }
void StudioModel::setFilteredTakes(std::optional<std::vector<Take>> takes) { assign(filteredTakes_, std::move(takes)); }
void StudioModel::setSelectedTakeIDs(std::set<std::string> ids) { assign(selectedTakeIDs_, std::move(ids)); }
void StudioModel::setCastFilter(std::optional<CastFilter> filter) { assign(castFilter_, std::move(filter)); }
void StudioModel::setCostSettingsBook(std::optional<Book> book) { assign(costSettingsBook_, std::move(book)); }
void StudioModel::setWorkingFolderBook(std::optional<Book> book) { assign(workingFolderBook_, std::move(book)); }
void StudioModel::setDeletingChapter(std::optional<Chapter> chapter) { assign(deletingChapter_, std::move(chapter)); }
void StudioModel::setPresentingNewBook(bool presenting) { assign(presentingNewBook_, presenting); }
void StudioModel::setPresentingSamples(bool presenting) { assign(presentingSamples_, presenting); }
void StudioModel::setSampleWalkthroughPending(bool pending) { assign(sampleWalkthroughPending_, pending); }
void StudioModel::setRevisionRequest(std::optional<ScriptRevisionRequest> request) {
  assign(revisionRequest_, std::move(request));
}
// Announced by `changed()` alone; unlike the chapter and the take, the selected book has no signal
// of its own.
void StudioModel::setSelectedBookID(std::optional<std::string> id) { assign(selectedBookID_, std::move(id)); }

void StudioModel::setPendingScriptChapter(std::optional<std::string> chapterID) {
  assign(pendingScriptChapter_, std::move(chapterID));
}

void StudioModel::setStoryboardDrafts(std::map<std::string, StoryboardDraft> drafts) {
  assign(storyboardDrafts_, std::move(drafts));
}

// The draft is returned by value, so editing it changes nothing here until the drafts are written
// back with `setStoryboardDrafts`.
StoryboardDraft StudioModel::storyboardDraft(const std::string& chapterID) const {
  const auto kept = storyboardDrafts_.find(chapterID);
  return kept != storyboardDrafts_.end() ? kept->second : StoryboardDraft(chapterID);
}

// The player is gone before the signals go out, so a listener that asks for `player()` gets null
// and not a dying object. Without a player nothing is emitted.
void StudioModel::releasePlayer() {
  if (!player_) return;
  player_->pause();
  player_.reset();
  emit changed();
  emit mediaChanged();
}

// Gives 0 while the cast controller is not yet made or already released, as a controller built
// earlier may ask.
std::int64_t StudioModel::castRevision() const { return cast_ ? cast_->castRevision() : 0; }

void StudioModel::raiseCastRevision() {
  if (cast_) cast_->raiseCastRevision();
}

// A counter always differs from its last value, so this emits without comparing; views tell a new
// storyboard state by the number having moved.
void StudioModel::raiseStoryboardRevision() {
  ++storyboardRevision_;
  emit changed();
}

void StudioModel::raiseQueueRevision() {
  ++queueRevision_;
  emit queueRevisionChanged();
  emit changed();
}

void StudioModel::raiseVoiceRevision() {
  ++voiceRevision_;
  emit changed();
}

void StudioModel::setMediaDirectory(const std::string& path) {
  if (path == mediaDirectory_) return;
  mediaDirectory_ = path;
  // Uses the same key the constructor reads. The new folder is already in force for this session
  // before the setting is stored.
  platform::UserDefaults::standard().setIfWritable("native.mediaDirectory", path);
  emit changed();
}

// Changes the id and nothing else: the selected take and the loaded takes stay as they are until
// their own writers replace them.
void StudioModel::setSelectedChapterID(std::optional<std::string> id) {
  if (id == selectedChapterID_) return;
  selectedChapterID_ = std::move(id);
  emit changed();
  emit selectedChapterIDChanged();
}

// The saved copy is not touched here. `selectedTake()` accepts that copy only when its id equals
// this one, so a copy left from another take is not shown by mistake.
void StudioModel::setSelectedTakeID(std::optional<std::string> id) {
  if (id == selectedTakeID_) return;
  selectedTakeID_ = std::move(id);
  emit changed();
  emit selectedTakeIDChanged();
}

void StudioModel::setSelectedTakeSnapshot(std::optional<Take> take) {
  if (take == selectedTakeSnapshot_) return;
  selectedTakeSnapshot_ = std::move(take);
  emit changed();
  emit selectedTakeSnapshotChanged();
}

void StudioModel::setDetailFocus(DetailFocus focus) {
  if (focus == detailFocus_) return;
  detailFocus_ = std::move(focus);
  emit changed();
  emit detailFocusChanged();
}

void StudioModel::selectTake(const Take& take) {
  // Copied first: `take` may be the snapshot itself or live in a list the writes below replace.
  const Take copy = take;
  // Directly connected listeners run inside each setter, between these writes. Going from take t1
  // to t2, after this line the id is still t1, so `selectedTake()` gives t1 from the window or
  // none, and not t2 too early.
  setSelectedTakeSnapshot(copy);
  setSelectedTakeID(copy.id);
  // A default focus has the kind `take` and no name, which turns the pane away from a character or
  // object.
  setDetailFocus(DetailFocus{});
}

void StudioModel::setRelocatingMedia(bool relocating) { assign(relocatingMedia_, relocating); }

// ---- Derived state

std::optional<std::string> StudioModel::updateBusyReason() const {
  // One sentence serves for whichever operation is running; the text does not tell them apart.
  if (!busy()) return std::nullopt;
  return "Wait for the current import, export or render submission to finish, then install the update.";
}

// The pointer tests let this be asked while controllers are being made or released; a controller
// that is absent counts as idle.
bool StudioModel::busy() const {
  return working_ || !scriptJobMessages_.empty() || (exports_ && exports_->running()) ||
         PaidJobRunner::anyBusy(*this) || (keyframes_ && keyframes_->busy()) ||
         (storyboards_ && storyboards_->busy()) || (cast_ && cast_->deletingAsset());
}

std::optional<Chapter> StudioModel::selectedChapter() const {
  if (!selectedChapterID_) return std::nullopt;
  for (const auto& chapter : chapters_) {
    if (chapter.id == *selectedChapterID_) return chapter;
  }
  return std::nullopt;
}

std::optional<Book> StudioModel::selectedBook() const {
  // An explicitly selected book wins outright: if its id is not listed the answer is none, without
  // trying the chapter's book. The chapter's book is used only when no book is selected.
  if (selectedBookID_) {
    for (const auto& book : books_) {
      if (book.id == *selectedBookID_) return book;
    }
    return std::nullopt;
  }
  const auto chapter = selectedChapter();
  if (!chapter || !chapter->bookId) return std::nullopt;
  for (const auto& book : books_) {
    if (book.id == *chapter->bookId) return book;
  }
  return std::nullopt;
}

std::pair<std::shared_ptr<NativeEngine>, std::string> StudioModel::connectedEngine() const {
  // Missing engine, missing chapter and lost connection all end in the same failure below.
  if (auto connected = connectedEngineIfAny()) return std::move(*connected);
  throw NativeFailure("Start the engine and select a chapter first.");
}

std::optional<std::pair<std::shared_ptr<NativeEngine>, std::string>> StudioModel::connectedEngineIfAny() const {
  // The pair shares ownership of the engine, so a caller keeps it alive through its work even if
  // the session lets go of it meanwhile. The chapter id is a copy and does not follow a later
  // selection.
  if (session_->engine() && selectedChapterID_ && isConnected()) return std::pair{session_->engine(), *selectedChapterID_};
  return std::nullopt;
}

// ---- Reporting

void StudioModel::record(const std::string& message) {
  EngineLog::write(message);
  activity_.push_back(message);
  // Drops the oldest lines: with 101 entries the range from the start to `end() - 100` covers
  // exactly one. The size test is needed because that range is not valid with fewer than 100.
  if (activity_.size() > 100) activity_.erase(activity_.begin(), activity_.end() - 100);
  emit changed();
}

// ---- Take window

QCoro::Task<> StudioModel::loadTakes() { return takeWindow_->loadTakes(); }
QCoro::Task<> StudioModel::loadVideo() { return takeWindow_->loadVideo(); }

// The window's record is preferred to the saved copy, which serves when the selected take lies
// outside the loaded window.
std::optional<Take> StudioModel::selectedTake() const {
  if (!selectedTakeID_) return std::nullopt;
  for (const auto& take : takes_) {
    if (take.id == *selectedTakeID_) return take;
  }
  if (selectedTakeSnapshot_ && selectedTakeSnapshot_->id == *selectedTakeID_) return selectedTakeSnapshot_;
  return std::nullopt;
}

std::string StudioModel::makeTimelineTitle() const {
  const auto chapter = selectedChapter();
  if (!chapter) return " · Timeline";
  // A chapter titled "Dawn" with the label "Part 2" gives "Dawn · Part 2".
  return chapter->title + " · " + chapter->chapter;
}

std::unique_ptr<NativeTimelineModel> StudioModel::makeTimeline() {
  const auto engine = session_->engine();
  // Needs an engine and a chapter id but, unlike `connectedEngine()`, does not ask whether the
  // session is connected, and it answers null instead of throwing.
  if (!engine || !selectedChapterID_) return nullptr;
  TimelineEnvironment environment;
  const auto& made = session_->environment();
  // A player factory in the environment takes precedence; the Qt player is made when none is
  // given.
  environment.player = made.makeTimelinePlayer ? made.makeTimelinePlayer() : std::make_unique<QtTimelinePlayer>();
  environment.timers = sharedTimers();
  environment.pool = pools_.shortCalls;
  return std::make_unique<NativeTimelineModel>(engine, *selectedChapterID_, makeTimelineTitle(), std::move(environment));
}

}  // namespace vb

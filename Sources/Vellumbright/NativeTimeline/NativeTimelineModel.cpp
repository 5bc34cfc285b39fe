/*
 * Holds one page of a chapter's takes and plays them in turn, through the media player or, for a
 * take without media, by a clock in its place. loadPage() reads a page and activate() makes one of
 * its takes current, which is ready at once or goes through loadMedia(). followPlayback() or
 * holdStill() then moves the local time on, and the end of a take leads to next() or finishTake().
 * Page or take may change during a wait, so answers are checked against `closed_`, a request id or
 * a TaskControl before they are used.
 */
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"

#include <algorithm>
#include <cmath>

#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroSignal>

#include "Platform/Media.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

constexpr const char* endOfPage = "End of this page. Choose Next 50 to continue.";
constexpr const char* endOfChapter = "End of chapter.";
constexpr const char* playbackFailed = "Playback failed. Use Retry Playback to reload this media.";
constexpr const char* noDuration = "This media has no playable duration.";

// Gives refreshRenderStates() one function of fixed signature whose address it can pass to
// awaitEngine().
std::map<std::string, NativeTakeRenderState> readRenderStates(NativeEngine& engine, const std::string& chapterID) {
  return takeRenderStates(engine, chapterID);
}

// Rung once the player has finished a seek, or at once when the media task is cancelled, so a
// task never waits on a player that went away.
struct SeekBell {
  QTimer timer;
  bool rung = false;
  SeekBell() { timer.setSingleShot(true); }
  // Starts a zero timer, so the timeout comes in a later turn of the event loop. A seek that
  // finishes inside the seek() call therefore still wakes the coroutine, which is waiting by then.
  void ring() {
    // The end of a seek and a cancellation may both ring; only the first counts.
    if (rung) return;
    rung = true;
    timer.start(0);
  }
};

}  // namespace

NativeTimelineModel::NativeTimelineModel(std::shared_ptr<NativeEngine> engine, std::string chapterID, std::string title,
                                         TimelineEnvironment environment, QObject* parent)
    : QObject(parent),
      id_(QUuid::createUuid()),
      chapterID_(std::move(chapterID)),
      title_(std::move(title)),
      engine_(std::move(engine)),
      player_(std::move(environment.player)),
      timers_(std::move(environment.timers)),
      pool_(environment.pool),
      pageRead_(std::move(environment.pageRead)),
      mediaDurationRead_(std::move(environment.mediaDuration)),
      request_(QUuid::createUuid()),
      pageRequest_(QUuid::createUuid()) {
  // An environment may bring its own reads. Empty ones are filled in here, because the loads call
  // them without testing.
  if (!pageRead_) {
    pageRead_ = [](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                   std::optional<std::int64_t> number) { return timelinePage(engine, chapterID, offset, number); };
  }
  if (!mediaDurationRead_) {
    mediaDurationRead_ = [](const std::filesystem::path& file) { return platform::Media::duration(file); };
  }
}

NativeTimelineModel::~NativeTimelineModel() {
  // Waiting loops and media tasks wake, find their task cancelled and end without touching the
  // model; answers still on the pool find it gone.
  closed_ = true;
  cancel(mediaTask_);
  cancel(playbackTask_);
  cancel(holdTask_);
}

// Leaves the pointer set: the coroutine shares the same control and finds it cancelled when it
// wakes. A null pointer means that no such task was started yet.
void NativeTimelineModel::cancel(std::shared_ptr<TaskControl>& task) {
  if (task) task->cancel();
}

// ---- Settable state

void NativeTimelineModel::setPreviewMode(const std::string& mode) { assign(previewMode_, mode); }
void NativeTimelineModel::setRenditionID(const std::string& id) { assign(renditionID_, id); }

void NativeTimelineModel::setSelection(std::set<std::string> takeIDs) { assign(selection_, std::move(takeIDs)); }
void NativeTimelineModel::setBusy(bool busy) { assign(busy_, busy); }
void NativeTimelineModel::setMessage(std::optional<std::string> message) { assign(message_, std::move(message)); }
void NativeTimelineModel::setAnchor(int index) { assign(anchor_, index); }
void NativeTimelineModel::setStopAtTakeEnd(bool stop) { assign(stopAtTakeEnd_, stop); }

void NativeTimelineModel::setSpeed(float speed) {
  assign(speed_, speed);
  // While paused only the value is stored; play() passes it to the player later.
  if (playing_) player_->setRate(speed_);
}

void NativeTimelineModel::setVolume(float volume) {
  assign(volume_, volume);
  applyVolume();
}

// Silencing leaves the chosen volume untouched: at 0.8 a silenced take plays at 0, and the next
// one that is not silenced at 0.8 again.
void NativeTimelineModel::applyVolume() { player_->setVolume(silenced_ ? 0.0F : volume_); }

void NativeTimelineModel::setLocalTime(double seconds) { assign(localTime_, seconds); }

// ---- Derived values

const NativeTimelineTake* NativeTimelineModel::selected() const {
  // Points into `items_`, so it must not be used after the page is replaced; callers that wait or
  // swap pages copy what they need first.
  return validIndex(selectedIndex_) ? &items_[static_cast<std::size_t>(selectedIndex_)] : nullptr;
}

double NativeTimelineModel::takeLength(int index) const {
  return validIndex(index) ? items_[static_cast<std::size_t>(index)].duration() : 0.0;
}

std::vector<NativeTimelineSpan> NativeTimelineModel::spans() const {
  std::vector<double> lengths;
  lengths.reserve(items_.size());
  for (const auto& item : items_) lengths.push_back(item.take.end - item.take.start);
  return NativeTimelineSpan::make(lengths);
}

// Place on a time line that joins the takes of this page: with lengths 4, 6 and 5, the third take
// selected and 2 seconds into it, the result is 4 + 6 + 2 = 12. Earlier pages are not counted.
double NativeTimelineModel::position() const {
  if (!validIndex(selectedIndex_)) return localTime_;
  double start = 0;
  for (int i = 0; i < selectedIndex_; ++i) start += takeLength(i);
  return start + localTime_;
}

// Place in the whole chapter, counted from one: the third take (index 2) of a page at offset 50 is
// 53.
std::optional<std::int64_t> NativeTimelineModel::position(const std::string& takeID) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].take.id == takeID) return offset_ + static_cast<std::int64_t>(i) + 1;
  }
  return std::nullopt;
}

std::string NativeTimelineModel::defaultRendition() const {
  const NativeTimelineTake* current = selected();
  if (!current) return "";
  // "latest" is no version id. currentVersion() resolves it to the last version at each call, so
  // the choice moves along when another version is appended.
  if (current->followsLatest()) return "latest";
  const auto primary = current->primary();
  return primary ? primary->id : "";
}

std::optional<NativeTimelineVersion> NativeTimelineModel::currentVersion() const {
  const NativeTimelineTake* current = selected();
  if (!current) return std::nullopt;
  if (renditionID_ == "latest") {
    if (current->versions.empty()) return std::nullopt;
    return current->versions.back();
  }
  for (const auto& version : current->versions) {
    if (version.id == renditionID_) return version;
  }
  // An id that names no version of this take falls back to the primary one, which may be absent as
  // well.
  return current->primary();
}

std::optional<std::filesystem::path> NativeTimelineModel::currentMedia() const {
  const NativeTimelineTake* current = selected();
  if (!current) return std::nullopt;
  if (previewMode_ == "video") {
    // Without a version, video mode falls through to the take's audio. If that is absent too,
    // activate() holds the take by the clock.
    if (auto version = currentVersion()) return version->file;
  }
  return current->audio;
}

// ---- Pages

QCoro::Task<> NativeTimelineModel::load(std::optional<std::int64_t> offset, std::optional<std::int64_t> number) {
  auto loading = loadPage(offset, number);
  co_await loading;
}

// Gives true only if this call's own page was put in place. A failed read, a later load or a
// close() gives false, which neighbour() relies on.
QCoro::Task<bool> NativeTimelineModel::loadPage(std::optional<std::int64_t> offset, std::optional<std::int64_t> number) {
  if (closed_) co_return false;
  pause();
  // Marks the newest load. If a second page is asked for while the first is still being read, the
  // first answer finds another id in `pageRequest_` and is discarded.
  const QUuid token = QUuid::createUuid();
  assign(pageRequest_, token);
  std::optional<std::string> noted;
  // The id is noted and not the index, since the same take may sit elsewhere on the new page.
  if (const auto* current = selected()) noted = current->take.id;
  assign(loading_, true);

  QPointer<NativeTimelineModel> self(this);
  const std::int64_t askedOffset = offset.value_or(offset_);
  auto reading = awaitEngine(this, pool_, engine_, pageRead_, chapterID_, askedOffset, number);
  auto reply = co_await reading;
  // The model may have been deleted during the read, so no member is touched before this check.
  if (reply.dropped || !self) co_return false;

  bool taken = false;
  if (!closed_ && pageRequest_ == token) {
    if (reply.failure) {
      assign(message_, std::optional<std::string>(reply.failure->message));
    } else if (reply.value) {
      NativeTimelinePage page = std::move(*reply.value);
      items_ = std::move(page.items);
      assign(scenes_, std::move(page.scenes));
      assign(offset_, static_cast<std::int64_t>(page.offset));
      assign(total_, static_cast<std::int64_t>(page.total));
      // Takes that are not on the new page leave the selection.
      std::set<std::string> kept;
      for (const auto& item : items_) {
        if (selection_.count(item.take.id)) kept.insert(item.take.id);
      }
      assign(selection_, std::move(kept));

      // Looks for the asked number first, then for the take that was current, and otherwise
      // settles on the first. -1 means not found and becomes 0 below, even on an empty page, where
      // activate() rejects it.
      int index = -1;
      if (number) {
        for (std::size_t i = 0; i < items_.size() && index < 0; ++i) {
          if (items_[i].take.number == *number) index = static_cast<int>(i);
        }
      }
      if (index < 0 && noted) {
        for (std::size_t i = 0; i < items_.size() && index < 0; ++i) {
          if (items_[i].take.id == *noted) index = static_cast<int>(i);
        }
      }
      index = std::max(index, 0);
      assign(selectedIndex_, index);
      assign(anchor_, index);
      // `items_` was replaced without assign(), so the change is announced here, once index and
      // anchor fit the new page.
      emit changed();
      if (items_.empty()) {
        // Nothing is current on an empty page: a take shown before must not stay in the player.
        assign(request_, QUuid::createUuid());
        cancel(mediaTask_);
        cancel(playbackTask_);
        player_->open(std::nullopt);
        assign(mediaReady_, false);
        assign(holding_, false);
      }
      activate(index, 0, false, false);
      taken = true;
      auto refreshing = refreshRenderStates();
      co_await refreshing;
      if (!self) co_return false;
    }
  }
  // Only the newest load may clear the flag; an overtaken one would end the loading state while
  // its successor still runs.
  if (pageRequest_ == token) assign(loading_, false);
  co_return taken;
}

// Steps from `takeID`, which need not be the current take. Past the edge of the page it loads the
// adjoining one and lands on its last take going backwards, on its first going forwards.
QCoro::Task<std::optional<Take>> NativeTimelineModel::neighbour(std::string takeID, int step) {
  int index = -1;
  for (std::size_t i = 0; i < items_.size() && index < 0; ++i) {
    if (items_[i].take.id == takeID) index = static_cast<int>(i);
  }
  if (index < 0 || closed_) co_return std::nullopt;
  const int target = index + step;
  if (validIndex(target)) {
    activate(target, 0, false, false);
    // A copy: QCoro moves from an lvalue of another type than the task's, which would empty the
    // page's own entry.
    co_return std::optional<Take>(items_[static_cast<std::size_t>(target)].take);
  }

  const bool backwards = step < 0;
  const auto count = static_cast<std::int64_t>(items_.size());
  // Nothing lies before offset 0, and nothing after the last take: 20 takes at offset 100 of a
  // total of 120 end the chapter.
  if (backwards && offset_ == 0) co_return std::nullopt;
  if (!backwards && offset_ + count >= total_) co_return std::nullopt;
  // With 50 takes at offset 50, forwards asks for offset 100 and backwards for 0; the lower bound
  // keeps the offset from going negative.
  const std::int64_t wanted = backwards ? std::max<std::int64_t>(offset_ - 50, 0) : offset_ + count;

  QPointer<NativeTimelineModel> self(this);
  auto loading = loadPage(wanted, std::nullopt);
  const bool taken = co_await loading;
  // A load that failed or was overtaken leaves another page in place: no take of it is the
  // neighbour.
  if (!self || !taken || closed_ || items_.empty()) co_return std::nullopt;
  const int landing = backwards ? static_cast<int>(items_.size()) - 1 : 0;
  activate(landing, 0, false, false);
  co_return std::optional<Take>(items_[static_cast<std::size_t>(landing)].take);
}

// ---- Renders

QCoro::Task<> NativeTimelineModel::refreshRenderStates() {
  if (closed_) co_return;
  auto reading = awaitEngine(this, pool_, engine_, &readRenderStates, chapterID_);
  auto reply = co_await reading;
  // A failed read keeps the states known so far and shows no message.
  if (!reply.ok() || closed_) co_return;
  assign(renderStates_, std::move(*reply.value));
}

// Reads the current page again without disturbing playback: the entries are swapped in place, and
// the current take is activated again only if its media or length changed. It stands back while a
// load, a busy state or another refresh is under way.
QCoro::Task<> NativeTimelineModel::refreshRenders() {
  if (closed_ || loading_ || busy_ || refreshingRenders_) co_return;
  assign(refreshingRenders_, true);
  const QUuid token = pageRequest_;
  const std::int64_t atOffset = offset_;
  QPointer<NativeTimelineModel> self(this);
  auto reading = awaitEngine(this, pool_, engine_, pageRead_, chapterID_, atOffset, std::optional<std::int64_t>());
  auto reply = co_await reading;
  if (reply.dropped || !self) co_return;

  // What was true before the wait is tested again: a load begun meanwhile has changed the token,
  // and its page must not be overwritten by this older answer.
  if (reply.ok() && !closed_ && !loading_ && !busy_ && pageRequest_ == token && offset_ == atOffset) {
    NativeTimelinePage page = std::move(*reply.value);
    const NativeTimelineTake* current = selected();
    const std::optional<std::string> currentID = current ? std::optional<std::string>(current->take.id) : std::nullopt;
    // Media, length, time and playing state are noted before `items_` is replaced; they tell later
    // whether the take changed and where to resume it.
    const auto media = currentMedia();
    const double length = takeLength(selectedIndex_);
    const double local = localTime_;
    const bool wasPlaying = playing_;
    int index = -1;
    if (currentID) {
      for (std::size_t i = 0; i < page.items.size() && index < 0; ++i) {
        if (page.items[i].take.id == *currentID) index = static_cast<int>(i);
      }
    }
    // The current take has left the page, so there is nothing to carry on with and a full load
    // picks another.
    if (index < 0) {
      auto reloading = loadPage(std::nullopt, std::nullopt);
      co_await reloading;
      if (!self) co_return;
    } else {
      items_ = std::move(page.items);
      assign(scenes_, std::move(page.scenes));
      assign(offset_, static_cast<std::int64_t>(page.offset));
      assign(total_, static_cast<std::int64_t>(page.total));
      // The same take may have moved on the page; only its index changes and the player goes on.
      assign(selectedIndex_, index);
      // A page that shrank under the range start would send a later range past its end.
      assign(anchor_, std::clamp(anchor_, 0, static_cast<int>(items_.size()) - 1));
      std::set<std::string> kept;
      for (const auto& item : items_) {
        if (selection_.count(item.take.id)) kept.insert(item.take.id);
      }
      assign(selection_, std::move(kept));
      emit changed();

      const auto& versions = items_[static_cast<std::size_t>(index)].versions;
      const bool chosenExists = std::any_of(versions.begin(), versions.end(),
                                            [&](const NativeTimelineVersion& version) { return version.id == renditionID_; });
      // A chosen version that is gone gives way to the default. "latest" is exempt, as it never
      // matches a version id.
      if (renditionID_ != "latest" && !chosenExists) assign(renditionID_, defaultRendition());
      if (currentMedia() != media || takeLength(selectedIndex_) != length) {
        activate(selectedIndex_, local, wasPlaying, true);
      }
    }
  }
  assign(refreshingRenders_, false);
}

// ---- Activation

void NativeTimelineModel::activate(int index, double local, bool resume, bool keepVersion) {
  if (closed_ || !validIndex(index)) return;
  pause();
  cancel(mediaTask_);
  cancel(playbackTask_);

  assign(selectedIndex_, index);
  // Has to precede currentMedia(), which reads the rendition.
  if (!keepVersion) assign(renditionID_, defaultRendition());
  const double length = takeLength(index);
  // A time that is not finite becomes 0 first, since NaN cannot be clamped. A time of 12 in a take
  // of length 8 becomes 8.
  setLocalTime(std::clamp(std::isfinite(local) ? local : 0.0, 0.0, length));

  assign(mediaReady_, false);
  player_->open(std::nullopt);
  assign(request_, QUuid::createUuid());
  assign(holding_, false);
  const auto media = currentMedia();
  assign(message_, std::optional<std::string>());

  // With nothing to open, the take is ready at once and lasts its own length, timed by
  // holdStill().
  if (!media) {
    assign(holding_, true);
    assign(mediaDuration_, length);
    assign(mediaReady_, true);
    if (resume) play();
    return;
  }
  const NativeTimelineTake& entry = items_[static_cast<std::size_t>(index)];
  // The mute applies only when the take's own audio is what plays; a version's video keeps the set
  // volume.
  const bool silence = entry.take.voiceMuted.value_or(false) && entry.audio == media;
  mediaTask_ = std::make_shared<TaskControl>();
  loadMedia(*media, request_, length, silence, resume, mediaTask_);
}

// Takes its arguments by value, as activate() and its locals are gone by the time the coroutine
// resumes.
QCoro::Task<> NativeTimelineModel::loadMedia(std::filesystem::path file, QUuid token, double length, bool silence,
                                             bool resume, std::shared_ptr<TaskControl> control) {
  // Holds copies of the read function and the path, so the probe needs nothing of the model while
  // it runs on the pool.
  std::function<std::optional<double>()> probe = [read = mediaDurationRead_, file] { return read(file); };
  auto probing = detail::awaitOnPool(QPointer<QObject>(this), pool_, std::move(probe));
  auto reply = co_await probing;
  // The control is asked before any member is read: the destructor cancels it, so a cancelled task
  // may have no model left.
  if (reply.dropped || control->isCancelled()) co_return;
  const bool current = !closed_ && request_ == token;

  std::optional<std::string> failure;
  double duration = 0;
  if (reply.failure) {
    // A missing, non-finite, zero or negative length all count as unplayable.
    failure = reply.failure->message;
  } else if (!reply.value || !*reply.value || !std::isfinite(**reply.value) || **reply.value <= 0) {
    failure = noDuration;
  } else {
    duration = **reply.value;
  }
  if (failure) {
    if (current) assign(message_, std::optional<std::string>("Could not open media: " + *failure));
    co_return;
  }
  if (!current) co_return;

  // The shorter one counts: a file of 10 seconds in a take of 8 stops at 8, while a file of 6 ends
  // the take at 6.
  assign(mediaDuration_, std::min(duration, length));
  player_->open(file);
  player_->setEndTime(mediaDuration_);
  assign(silenced_, silence);
  applyVolume();

  // The local time was clamped to the take's length only and may lie past the end of a shorter
  // file: 7 becomes 6 if the file lasts 6.
  const double target = std::min(localTime_, mediaDuration_);
  auto bell = std::make_shared<SeekBell>();
  // The timer is the connection's context, so the connection goes when the bell does and the raw
  // pointer is not used after that. The seek callback holds the bell weakly for the same reason.
  const auto stop = QObject::connect(control.get(), &TaskControl::cancelled, &bell->timer, [raw = bell.get()] { raw->ring(); });
  player_->seek(target, [weak = std::weak_ptr<SeekBell>(bell)] {
    if (auto ringing = weak.lock()) ringing->ring();
  });
  co_await qCoro(&bell->timer, &QTimer::timeout);
  QObject::disconnect(stop);
  if (control->isCancelled() || closed_ || request_ != token) co_return;

  setLocalTime(target);
  assign(mediaReady_, true);
  if (resume) play();
  // Runs even if playback did not start. The loop does not depend on `playing_`, so a later play()
  // needs no new monitor.
  monitor(token);
}

// ---- Transport

void NativeTimelineModel::play() {
  assign(playing_, true);
  if (holding_) {
    // Ends an earlier hold loop first, or two loops would both advance the local time.
    cancel(holdTask_);
    holdTask_ = std::make_shared<TaskControl>();
    holdStill(request_, holdTask_);
  } else {
    player_->play(speed_);
  }
}

void NativeTimelineModel::pause() {
  assign(playing_, false);
  player_->pause();
  // Ends the clock of a held take. The loop that follows the player keeps running through a pause.
  cancel(holdTask_);
}

void NativeTimelineModel::monitor(const QUuid& token) {
  cancel(playbackTask_);
  playbackTask_ = std::make_shared<TaskControl>();
  followPlayback(token, playbackTask_);
}

QCoro::Task<> NativeTimelineModel::followPlayback(QUuid token, std::shared_ptr<TaskControl> control) {
  // The shared pointer is copied because the model may go while the loop sleeps. The loop
  // condition likewise asks the control first and reads members only if it is not cancelled.
  const auto timers = timers_;
  while (!control->isCancelled() && !closed_ && request_ == token) {
    if (!playbackPass()) co_return;
    auto sleeping = timers->sleep(tick, control);
    const bool slept = co_await sleeping;
    if (!slept) co_return;
  }
}

// One look at the player; false ends the loop, because playback failed or the take is over.
bool NativeTimelineModel::playbackPass() {
  const double time = player_->currentTime();
  if (std::isfinite(time)) setLocalTime(std::clamp(time, 0.0, takeLength(selectedIndex_)));
  if (player_->failed()) {
    pause();
    assign(mediaReady_, false);
    assign(message_, std::optional<std::string>(playbackFailed));
    return false;
  }
  // The tolerance lets a clock that stops just short of the end count as finished.
  if (playing_ && time >= mediaDuration_ - endTolerance) {
    if (stopAtTakeEnd_) {
      finishTake();
    } else {
      // Activating the following take cancels this very loop and starts its own, so false is
      // returned.
      next(true);
    }
    return false;
  }
  return true;
}

QCoro::Task<> NativeTimelineModel::holdStill(QUuid token, std::shared_ptr<TaskControl> control) {
  const auto timers = timers_;
  double last = timers->now();
  while (!control->isCancelled() && !closed_ && request_ == token && playing_) {
    auto sleeping = timers->sleep(tick, control);
    const bool slept = co_await sleeping;
    if (!slept || closed_ || request_ != token || !playing_) co_return;
    if (!holdPass(last)) co_return;
  }
}

// Advances by the real time since the last pass, times the speed: 0.1 seconds at speed 2 add 0.2.
// A clock that went backwards adds nothing. The speed is read at each pass, so a change needs no
// restart.
bool NativeTimelineModel::holdPass(double& last) {
  const double now = timers_->now();
  setLocalTime(std::min(localTime_ + std::max(now - last, 0.0) * speed_, mediaDuration_));
  last = now;
  if (localTime_ >= mediaDuration_ - endTolerance) {
    if (stopAtTakeEnd_) {
      finishTake();
    } else {
      next(true);
    }
    return false;
  }
  return true;
}

void NativeTimelineModel::finishTake() {
  pause();
  assign(stopAtTakeEnd_, false);
  // The pass may have ended within the tolerance, so the time is set to the exact end, from where
  // togglePlayback() starts the take over.
  setLocalTime(mediaDuration_);
}

// `automatic` means that a take ran out: the following one then plays on, whereas a step by hand
// leaves it paused. At the last take of the page a step by hand only pauses.
void NativeTimelineModel::next(bool automatic) {
  const int following = selectedIndex_ + 1;
  if (following < static_cast<int>(items_.size())) {
    activate(following, 0, automatic, false);
    return;
  }
  pause();
  if (!automatic) return;
  // The next page is not loaded here, only announced: 50 takes at offset 50 of 120 reach 100, so
  // there is more; 20 takes at offset 100 end the chapter.
  const bool more = offset_ + static_cast<std::int64_t>(items_.size()) < total_;
  assign(message_, std::optional<std::string>(more ? endOfPage : endOfChapter));
}

void NativeTimelineModel::playCurrentTake() {
  if (!mediaReady_ || !validIndex(selectedIndex_)) return;
  // activate() leaves this flag alone, so it still holds when the take reaches its end.
  assign(stopAtTakeEnd_, true);
  activate(selectedIndex_, 0, true, true);
}

void NativeTimelineModel::togglePlayback() {
  if (!mediaReady_) return;
  // Playback started here runs on through the page, so a stop left over from playCurrentTake() is
  // dropped.
  if (!playing_) assign(stopAtTakeEnd_, false);
  if (playing_) {
    pause();
  } else if (localTime_ >= mediaDuration_ - endTolerance) {
    // At the end the loop that followed the player has finished. Activating the same take again
    // opens its media anew and starts another loop, which play() alone would not do.
    activate(selectedIndex_, 0, true, true);
  } else {
    play();
  }
}

void NativeTimelineModel::close() {
  if (closed_) return;
  // Set first, so that whatever the following steps set off finds the model closed; loads and
  // activate() then refuse to start.
  assign(closed_, true);
  // New ids make answers still under way count as outdated. pause() below also ends the hold task,
  // which is not cancelled here by name.
  assign(request_, QUuid::createUuid());
  assign(pageRequest_, QUuid::createUuid());
  cancel(mediaTask_);
  cancel(playbackTask_);
  pause();
  player_->open(std::nullopt);
  if (!items_.empty()) {
    items_.clear();
    emit changed();
  }
  assign(mediaReady_, false);
  assign(loading_, false);
}

// ---- Selection

void NativeTimelineModel::select(int index, Qt::KeyboardModifiers modifiers) {
  if (!validIndex(index)) return;
  assign(stopAtTakeEnd_, false);
  const std::string& id = items_[static_cast<std::size_t>(index)].take.id;
  std::set<std::string> chosen = selection_;
  if (modifiers.testFlag(Qt::ShiftModifier)) {
    // The anchor may lie past the end of a page that shrank since it was set.
    const int from = std::clamp(std::min(anchor_, index), 0, static_cast<int>(items_.size()) - 1);
    const int to = std::clamp(std::max(anchor_, index), 0, static_cast<int>(items_.size()) - 1);
    for (int i = from; i <= to; ++i) chosen.insert(items_[static_cast<std::size_t>(i)].take.id);
  } else if (modifiers.testFlag(Qt::ControlModifier)) {
    if (!chosen.erase(id)) chosen.insert(id);
    assign(anchor_, index);
  } else {
    chosen = {id};
    assign(anchor_, index);
  }
  assign(selection_, std::move(chosen));
  // The clicked take becomes current in each case, even when Control has just removed it from the
  // selection.
  activate(index, 0, false, false);
}

}  // namespace vb

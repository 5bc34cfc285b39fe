/*
 * Runs the selected take's audio, its video and two voice players so that starting one pauses or
 * stops those it would clash with. A take's clip is read on the engine pool, opened as a player
 * and published only while its request token is still the latest. Starting playback launches a
 * polling watch that holds its own cancel control and player id, which is how it notices that it
 * has been replaced or that the sound has ended. State changes go through setters that signal only
 * on a real change, and choosing a render writes the choice first and then reloads what depends on
 * it.
 */
#include "Vellumbright/StudioModel/TakeMedia.hpp"

#include <cmath>
#include <utility>

#include <QPointer>

#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

constexpr double monitorInterval = 0.2;
constexpr double playingWatchInterval = 0.3;
// A video this close to its end counts as finished: at a duration of 10 s, a position of 9.96 s is
// past 9.95 s, so the next play starts from the beginning.
constexpr double videoEndSlack = 0.05;

std::optional<std::filesystem::path> readClip(NativeEngine& engine, const std::string& chapterID,
                                              const std::string& takeID) {
  return audio(engine, chapterID, takeID);
}

void writeChoice(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                 const std::optional<std::string>& renderID) {
  setPrimaryTimelineRender(engine, chapterID, takeID, renderID);
}

std::optional<std::string> renderInUse(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  return takeRenders(engine, chapterID, takeID).inUseID();
}

void followTake(NativeEngine& engine, const std::string& chapterID, const std::string& renderID) {
  muteFinishedRender(engine, chapterID, renderID);
}

}  // namespace

TakeMedia::TakeMedia(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools)
    : studio_(studio), shortCalls_(pools.shortCalls), makePlayer_(environment.makeAudioPlayer) {
  // Without a maker in the environment the media player is used, so the calls to `makePlayer_`
  // below need no check for an empty function.
  if (!makePlayer_) makePlayer_ = [](const AudioSource& source) { return makeMediaAudioPlayer(source); };
}

TakeMedia::~TakeMedia() {
  // The watches share these controls, so cancelling here reaches one that is asleep. It then
  // returns before it touches a member.
  if (audioPlaybackMonitor_) audioPlaybackMonitor_->cancel();
  if (playingWatch_) playingWatch_->cancel();
}

// ---- State

bool TakeMedia::monitoring() const { return audioPlaybackMonitor_ && !audioPlaybackMonitor_->isCancelled(); }

void TakeMedia::announceTakeAudio() {
  emit takeAudioChanged();
  emit changed();
}

void TakeMedia::pauseTakeAudio() {
  if (takeAudioPlayer_) takeAudioPlayer_->pause();
  setTakeAudioPlaying(false);
}

void TakeMedia::setTakeAudioPlaying(bool playing) {
  // The watch calls this on each pass, so without the comparison listeners would be signalled five
  // times a second.
  if (takeAudioPlaying_ == playing) return;
  takeAudioPlaying_ = playing;
  announceTakeAudio();
}

void TakeMedia::setTakeAudioLoading(bool loading) {
  if (takeAudioLoading_ == loading) return;
  takeAudioLoading_ = loading;
  announceTakeAudio();
}

void TakeMedia::setTakeAudioError(std::optional<std::string> error) {
  if (takeAudioError_ == error) return;
  takeAudioError_ = std::move(error);
  announceTakeAudio();
}

void TakeMedia::setPlayingAudio(std::optional<std::filesystem::path> file) {
  if (playingAudio_ == file) return;
  playingAudio_ = std::move(file);
  emit playingAudioChanged();
  emit changed();
}

void TakeMedia::cancelMonitor() {
  if (audioPlaybackMonitor_) audioPlaybackMonitor_->cancel();
  audioPlaybackMonitor_.reset();
}

// ---- Take audio

void TakeMedia::stopTakeAudio() {
  // Raised before anything else so that a load still waiting finds its token outdated: a load that
  // started with 4 sees 5 and publishes nothing.
  ++audioRequest_;
  cancelMonitor();
  const bool hadPlayer = takeAudioPlayer_ != nullptr;
  if (takeAudioPlayer_) takeAudioPlayer_->stop();
  takeAudioPlayer_.reset();
  // Taken before the fields are cleared. They are written directly and not through the setters, so
  // a stop is announced once at most.
  const bool changedState = hadPlayer || takeAudioPlaying_ || takeAudioLoading_ || takeAudioError_;
  takeAudioPlaying_ = false;
  takeAudioLoading_ = false;
  takeAudioError_.reset();
  if (changedState) announceTakeAudio();
}

QCoro::Task<> TakeMedia::loadTakeAudio() {
  stopTakeAudio();
  const auto engine = studio_.session().engine();
  if (!engine || !studio_.selectedChapterID() || !studio_.selectedTakeID()) co_return;
  // Read after `stopTakeAudio()` has raised the counter; a token taken earlier would be stale from
  // the start.
  const std::uint64_t token = audioRequest_;
  const std::string chapterID = *studio_.selectedChapterID();
  const std::string takeID = *studio_.selectedTakeID();
  setTakeAudioLoading(true);

  auto reading = awaitEngine(this, shortCalls_, engine, &readClip, chapterID, takeID);
  auto reply = co_await reading;
  if (reply.dropped) co_return;
  if (reply.failed()) {
    // A failure is shown only for the current request, so an old take's error never appears under
    // a newer one.
    if (audioRequest_ == token) setTakeAudioError(reply.failure->message);
  } else if (audioRequest_ == token && studio_.selectedChapterID() == chapterID && studio_.selectedTakeID() == takeID) {
    if (!*reply.value) {
      setTakeAudioError(std::string("No audio clip is linked to this take."));
    } else {
      // The outcome stays in locals until the token is checked again. If the request has been
      // replaced by then, the new player is destroyed with its local.
      std::optional<std::string> failure;
      std::unique_ptr<AudioPlayer> player;
      try {
        player = makePlayer_(AudioSource::ofFile(**reply.value));
        if (!player || !player->prepare()) throw NativeFailure("This take’s audio could not be opened.");
      } catch (const NativeFailure& error) {
        failure = error.message;
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (audioRequest_ == token) {
        if (failure) {
          setTakeAudioError(failure);
        } else {
          takeAudioPlayer_ = std::move(player);
          // The new id ends any watch that was started for an earlier player.
          ++takeAudioPlayerID_;
          announceTakeAudio();
        }
      }
    }
  }
  // Also reached when the selection moved without a new request, so the loading mark does not stay
  // on.
  if (audioRequest_ == token) setTakeAudioLoading(false);
}

void TakeMedia::toggleTakeAudio() {
  if (!takeAudioPlayer_) return;
  // The old watch ends whichever way the toggle goes; starting playback below creates a new one.
  cancelMonitor();
  if (takeAudioPlayer_->playing()) {
    takeAudioPlayer_->pause();
    setTakeAudioPlaying(false);
    return;
  }
  if (auto* video = studio_.player()) video->pause();
  // A clip that has run out starts over: at 12 s of 12 s the position goes back to 0, while at 5 s
  // it goes on from there.
  if (takeAudioPlayer_->currentTime() >= takeAudioPlayer_->duration()) takeAudioPlayer_->setCurrentTime(0);
  if (!takeAudioPlayer_->play()) {
    setTakeAudioError(std::string("Audio playback failed. Select the take again to retry."));
    return;
  }
  setTakeAudioError(std::nullopt);
  setTakeAudioPlaying(true);
  // Each start needs a fresh control, because a cancelled one would end the new watch on its first
  // pass.
  audioPlaybackMonitor_ = std::make_shared<TaskControl>();
  runMonitor(audioPlaybackMonitor_, takeAudioPlayerID_);
}

QCoro::Task<> TakeMedia::runMonitor(std::shared_ptr<TaskControl> control, std::uint64_t playerID) {
  QPointer<TakeMedia> self(this);
  auto timers = studio_.sharedTimers();
  for (;;) {
    if (control->isCancelled()) co_return;
    // Stops when the player was dropped or replaced during the sleep, so this watch never reports
    // on another player's state.
    if (!takeAudioPlayer_ || takeAudioPlayerID_ != playerID) co_return;
    const bool playing = takeAudioPlayer_->playing();
    setTakeAudioPlaying(playing);
    if (!playing) {
      // A listener told of the end just above may already have started another watch, whose
      // control must not be dropped here.
      if (audioPlaybackMonitor_ == control) audioPlaybackMonitor_.reset();
      co_return;
    }
    auto sleeping = timers->sleep(monitorInterval, control);
    const bool slept = co_await sleeping;
    // The controller can be destroyed during the sleep, so `self` is tested before the loop reads
    // members again.
    if (!self || !slept) co_return;
  }
}

void TakeMedia::toggleTakeVideo() {
  auto* video = studio_.player();
  if (!video) return;
  if (video->playing()) {
    video->pause();
    return;
  }
  cancelMonitor();
  if (takeAudioPlayer_) takeAudioPlayer_->pause();
  setTakeAudioPlaying(false);
  const double duration = video->duration();
  // A duration of 0 is one not known yet: the video goes on from where it is.
  if (std::isfinite(duration) && duration > 0 && video->position() >= duration - videoEndSlack) video->seekToStart();
  video->play();
}

// ---- Render choice

void TakeMedia::raiseRenderChoiceRevision() {
  ++renderChoiceRevision_;
  emit renderChoiceRevisionChanged();
  emit changed();
}

QCoro::Task<> TakeMedia::makePrimaryRender(std::string takeID, std::optional<std::string> renderID) {
  QPointer<TakeMedia> self(this);
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto choosing = awaitEngine(this, shortCalls_, engine, &writeChoice, chapterID, takeID, renderID);
  auto chosen = co_await choosing;
  if (chosen.dropped) co_return;
  // Thrown before anything is recorded or reloaded, so a refused choice leaves the shown state as
  // it was.
  if (chosen.failed()) throw NativeFailure(chosen.failure->message);

  std::optional<std::string> render = renderID;
  const std::string message =
      renderID ? "Chose a different render for the timeline." : "The take now uses its latest render.";
  // With no id given, the engine is asked which render is now in use, since the next step needs
  // one. If that read fails, `render` stays empty and the step is skipped.
  if (!renderID) {
    auto reading = awaitEngine(this, shortCalls_, engine, &renderInUse, chapterID, takeID);
    auto inUse = co_await reading;
    if (inUse.dropped) co_return;
    if (inUse.ok()) render = *inUse.value;
  }
  if (render) {
    auto following = awaitEngine(this, shortCalls_, engine, &followTake, chapterID, *render);
    auto followed = co_await following;
    if (followed.dropped) co_return;
  }
  studio_.record(message);
  raiseRenderChoiceRevision();
  // The player shows the selected take, so a choice made for another take leaves the playing video
  // alone.
  if (studio_.selectedTakeID() == takeID) {
    auto video = studio_.loadVideo();
    co_await video;
    if (!self) co_return;
  }
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
}

// ---- Voice players

void TakeMedia::playAudioFile(const std::filesystem::path& file) {
  if (voiceSamplePlayer_) voiceSamplePlayer_->pause();
  if (voiceTestPlayer_) voiceTestPlayer_->stop();
  voiceTestPlayer_.reset();
  // Raised even if no player can be made below, so a watch on the previous player stops.
  ++voiceTestPlayerID_;
  try {
    voiceTestPlayer_ = makePlayer_(AudioSource::ofFile(file));
  } catch (const std::exception&) {
    voiceTestPlayer_.reset();
  }
  if (voiceTestPlayer_ && voiceTestPlayer_->play()) {
    setPlayingAudio(file);
    // Left running, the earlier watch could outlive its file; each played file gets a control of
    // its own.
    if (playingWatch_) playingWatch_->cancel();
    playingWatch_ = std::make_shared<TaskControl>();
    runPlayingWatch(playingWatch_, voiceTestPlayerID_);
  } else {
    setPlayingAudio(std::nullopt);
  }
  emit changed();
}

QCoro::Task<> TakeMedia::runPlayingWatch(std::shared_ptr<TaskControl> control, std::uint64_t playerID) {
  QPointer<TakeMedia> self(this);
  auto timers = studio_.sharedTimers();
  for (;;) {
    if (control->isCancelled()) co_return;
    // Sleeps before its first look, so the player is first asked whether it is playing 0.3 s after
    // its start.
    auto sleeping = timers->sleep(playingWatchInterval, control);
    const bool slept = co_await sleeping;
    if (!self || !slept) co_return;
    if (!voiceTestPlayer_ || voiceTestPlayerID_ != playerID) co_return;
    if (!voiceTestPlayer_->playing()) {
      setPlayingAudio(std::nullopt);
      co_return;
    }
  }
}

void TakeMedia::stopVoicePlayback() {
  // The watch goes first, then the shown file is cleared here directly instead of at the watch's
  // next pass.
  if (playingWatch_) playingWatch_->cancel();
  playingWatch_.reset();
  setPlayingAudio(std::nullopt);
  if (voiceSamplePlayer_) voiceSamplePlayer_->pause();
  if (voiceTestPlayer_) voiceTestPlayer_->stop();
}

void TakeMedia::playTestAudio(const std::string& data) {
  if (voiceSamplePlayer_) voiceSamplePlayer_->pause();
  // Made before the old test player is touched, so if opening fails the old one is still in place.
  auto player = makePlayer_(AudioSource::ofData(data));
  if (!player) throw NativeFailure("The returned audio could not be opened.");
  if (voiceTestPlayer_) voiceTestPlayer_->stop();
  voiceTestPlayer_ = std::move(player);
  ++voiceTestPlayerID_;
  // The file's watch ends with its player, so the file is no longer shown as playing here.
  if (playingWatch_) playingWatch_->cancel();
  playingWatch_.reset();
  setPlayingAudio(std::nullopt);
  voiceTestPlayer_->play();
  emit changed();
}

void TakeMedia::playSampleStream(const std::string& url) {
  if (voiceTestPlayer_) voiceTestPlayer_->stop();
  // The old stream's player goes before the new one is made; if that fails, there is no sample
  // player at all.
  voiceSamplePlayer_.reset();
  try {
    voiceSamplePlayer_ = makePlayer_(AudioSource::ofStream(url));
  } catch (const std::exception&) {
    voiceSamplePlayer_.reset();
  }
  if (voiceSamplePlayer_) voiceSamplePlayer_->play();
  emit changed();
}

}  // namespace vb

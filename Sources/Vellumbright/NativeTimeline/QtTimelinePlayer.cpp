/*
 * Plays one media file up to an optional end time and works out where playback stands between the
 * media player's position reports. The play head extrapolates from the last report or seek, and
 * the player class feeds it from Qt's signals as well as from its own commands. A single-shot
 * timer aimed from the play head triggers the hold at the end, and position reports check for the
 * end too. The end time must be set after a file is opened, because opening clears it.
 */
#include "Vellumbright/NativeTimeline/QtTimelinePlayer.hpp"

#include <algorithm>
#include <cmath>

#include <QAudioOutput>
#include <QUrl>
#include <QVideoWidget>

#include "Platform/Clock.hpp"

namespace vb {

// ---- Play head

void TimelinePlayhead::reset() {
  position_ = 0;
  at_ = 0;
  playing_ = false;
  end_.reset();
}

void TimelinePlayhead::setEndTime(double seconds) {
  if (std::isfinite(seconds) && seconds >= 0) {
    end_ = seconds;
  } else {
    end_.reset();
  }
}

void TimelinePlayhead::report(double position, double now) {
  position_ = std::isfinite(position) ? std::max(position, 0.0) : 0.0;
  if (end_) position_ = std::min(position_, *end_);
  at_ = now;
}

void TimelinePlayhead::setPlaying(bool playing, double now) {
  if (playing == playing_) return;
  // The time reached so far becomes the new starting point.
  position_ = time(now);
  at_ = now;
  playing_ = playing;
}

void TimelinePlayhead::setRate(double rate, double now) {
  // The time so far is fixed at the old rate before the new one takes over: 2 seconds at rate 1
  // followed by 1 second at rate 2 reach 4, not 6.
  position_ = time(now);
  at_ = now;
  rate_ = std::isfinite(rate) && rate > 0 ? rate : 1.0;
}

// A report of 4.0 read half a second later at rate 2 gives 5.0, or 4.8 if the end time is there.
double TimelinePlayhead::time(double now) const {
  double time = position_;
  if (playing_) time += std::max(now - at_, 0.0) * rate_;
  if (end_) time = std::min(time, *end_);
  return time;
}

bool TimelinePlayhead::reachedEnd(double now) const { return playing_ && end_ && time(now) >= *end_; }

std::optional<double> TimelinePlayhead::secondsToEnd(double now) const {
  if (!playing_ || !end_) return std::nullopt;
  // Media seconds divided by the rate give clock seconds: 3 left at rate 1.5 take 2. The stored
  // rate is above 0, so the division holds.
  return std::max(*end_ - time(now), 0.0) / rate_;
}

// ---- Player

QtTimelinePlayer::QtTimelinePlayer(std::function<double()> clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : [] { return platform::Clock::uptime(); }) {
  endTimer_.setSingleShot(true);
  endTimer_.setTimerType(Qt::PreciseTimer);
  // The play head may still be short of the end when the timer fires; the timer is then aimed
  // again instead of stopping playback early.
  connect(&endTimer_, &QTimer::timeout, this, [this] {
    if (head_.reachedEnd(now())) {
      holdAtEnd();
    } else {
      armEndTimer();
    }
  });
  // A broken file leaves the media status at "loading"; only the error says it failed.
  connect(&player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
    if (error != QMediaPlayer::NoError && hasItem_) failed_ = true;
  });
  connect(&player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) { reported(position); });
  connect(&player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::LoadedMedia && pendingSeek_) {
      const double seconds = *pendingSeek_;
      pendingSeek_.reset();
      player_.setPosition(std::llround(seconds * 1000.0));
      head_.report(seconds, now());
    }
    if (status == QMediaPlayer::EndOfMedia) {
      // The end time is never past the media's end: reaching the one means reaching the other,
      // even when the last report came a little before it.
      head_.setPlaying(false, now());
      endTimer_.stop();
      if (auto end = head_.endTime()) head_.report(*end, now());
    }
  });
  connect(&player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    // Whatever stops the player also freezes the play head, which would otherwise run on with the
    // clock.
    if (state != QMediaPlayer::PlayingState) {
      head_.setPlaying(false, now());
      endTimer_.stop();
    }
  });
  connect(&devices_, &QMediaDevices::audioOutputsChanged, this, [this] { followAudioOutputs(); });
  followAudioOutputs();
}

QtTimelinePlayer::~QtTimelinePlayer() {
  endTimer_.stop();
  player_.stop();
  player_.setVideoOutput(nullptr);
  // The sound output is a child of this object and is deleted only after the player member, so it
  // is detached first.
  player_.setAudioOutput(nullptr);
}

// Playing without any sound device crashes Qt 6.4, so a sound output is attached only while the
// computer has one.
void QtTimelinePlayer::followAudioOutputs() {
  const bool available = !QMediaDevices::audioOutputs().isEmpty();
  if (available && !audio_) {
    audio_ = new QAudioOutput(this);
    audio_->setVolume(volume_);
    player_.setAudioOutput(audio_);
  } else if (!available && audio_) {
    player_.pause();
    player_.setAudioOutput(nullptr);
    delete audio_;
    audio_ = nullptr;
  }
}

void QtTimelinePlayer::open(const std::optional<std::filesystem::path>& file) {
  endTimer_.stop();
  player_.stop();
  head_.reset();
  failed_ = false;
  pendingSeek_.reset();
  // Set before the source, because the error handler reads it and may run as soon as the source is
  // set.
  hasItem_ = file.has_value();
  player_.setSource(file ? QUrl::fromLocalFile(QString::fromStdString(file->string())) : QUrl());
}

void QtTimelinePlayer::setEndTime(double seconds) {
  head_.setEndTime(seconds);
  armEndTimer();
}

void QtTimelinePlayer::seek(double seconds, std::function<void()> done) {
  const double target = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
  const auto status = player_.mediaStatus();
  if (status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::NoMedia) {
    // Only the latest seek is kept; the media status handler carries it out once the file is
    // loaded.
    pendingSeek_ = target;
  } else {
    player_.setPosition(std::llround(target * 1000.0));
  }
  head_.report(target, now());
  armEndTimer();
  // Runs on a later turn of the event loop, without waiting for the player to arrive, and is
  // dropped if this object is gone by then.
  QTimer::singleShot(0, this, [done = std::move(done)] {
    if (done) done();
  });
}

void QtTimelinePlayer::play(float rate) {
  if (!hasItem_) return;
  head_.setRate(rate, now());
  player_.setPlaybackRate(rate);
  // Held at the end time: nothing is left to play.
  if (head_.endTime() && head_.time(now()) >= *head_.endTime()) return;
  player_.play();
  head_.setPlaying(true, now());
  armEndTimer();
}

void QtTimelinePlayer::pause() {
  endTimer_.stop();
  head_.setPlaying(false, now());
  if (player_.playbackState() == QMediaPlayer::PlayingState) player_.pause();
}

void QtTimelinePlayer::setRate(float rate) {
  head_.setRate(rate, now());
  player_.setPlaybackRate(rate);
  armEndTimer();
}

void QtTimelinePlayer::setVolume(float volume) {
  volume_ = volume;
  if (audio_) audio_->setVolume(volume);
}

double QtTimelinePlayer::currentTime() const {
  if (!hasItem_) return std::numeric_limits<double>::quiet_NaN();
  return head_.time(clock_());
}

void QtTimelinePlayer::attachView(QVideoWidget* view) { player_.setVideoOutput(view); }

double QtTimelinePlayer::duration() const {
  const qint64 milliseconds = player_.duration();
  if (!hasItem_ || milliseconds <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(milliseconds) / 1000.0;
}

void QtTimelinePlayer::reported(qint64 milliseconds) {
  // Until a pending seek is made, the player's own positions would pull the play head off the
  // target.
  if (!hasItem_ || pendingSeek_) return;
  head_.report(static_cast<double>(milliseconds) / 1000.0, now());
  if (head_.reachedEnd(now())) {
    holdAtEnd();
  } else {
    armEndTimer();
  }
}

void QtTimelinePlayer::armEndTimer() {
  const auto left = head_.secondsToEnd(now());
  if (!left) {
    endTimer_.stop();
    return;
  }
  // Rounded up so that the timer does not aim before the end: 1.2341 seconds left become 1235 ms.
  endTimer_.start(static_cast<int>(std::ceil(*left * 1000.0)));
}

void QtTimelinePlayer::holdAtEnd() {
  endTimer_.stop();
  const double end = head_.endTime().value_or(head_.time(now()));
  // Stopped first, so that position reports set off below cannot find the end reached and enter
  // here again.
  head_.setPlaying(false, now());
  player_.pause();
  player_.setPosition(std::llround(end * 1000.0));
  head_.report(end, now());
}

}  // namespace vb

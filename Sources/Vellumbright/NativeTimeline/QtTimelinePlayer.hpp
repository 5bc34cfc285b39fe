#pragma once
// The timeline's player in the app: one QMediaPlayer on the FFmpeg backend. Qt 6.4 moves the
// player's position only about every 100 ms and plays past any end it is given, so the adapter
// keeps its own play head (TimelinePlayhead) and stops at the end time itself.
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QObject>
#include <QTimer>

#include "Vellumbright/NativeTimeline/TimelineMediaPlayer.hpp"

class QAudioOutput;

namespace vb {

// Where the play head stands between the player's position reports: the last report (or seek)
// moved on by the time since it, at the playback rate, and never past the end time. Times are
// seconds; `now` is the monotonic clock.
class TimelinePlayhead {
 public:
  // No item: the end time is lifted and the play head rests at 0.
  void reset();
  void setEndTime(double seconds);
  std::optional<double> endTime() const { return end_; }
  // The player reported `position` at `now` (a seek counts as a report).
  void report(double position, double now);
  void setPlaying(bool playing, double now);
  bool playing() const { return playing_; }
  void setRate(double rate, double now);
  double time(double now) const;
  // Playing and at (or past) the end time.
  bool reachedEnd(double now) const;
  // Seconds of the clock until the end time at the present rate; none when not playing towards one.
  std::optional<double> secondsToEnd(double now) const;

 private:
  double position_ = 0;
  double at_ = 0;
  double rate_ = 1;
  bool playing_ = false;
  std::optional<double> end_;
};

class QtTimelinePlayer final : public QObject, public TimelineMediaPlayer {
 public:
  // `clock`: seconds on a monotonic clock (default: the platform's).
  explicit QtTimelinePlayer(std::function<double()> clock = {}, QObject* parent = nullptr);
  ~QtTimelinePlayer() override;

  void open(const std::optional<std::filesystem::path>& file) override;
  void setEndTime(double seconds) override;
  void seek(double seconds, std::function<void()> done) override;
  void play(float rate) override;
  void pause() override;
  void setRate(float rate) override;
  void setVolume(float volume) override;
  double currentTime() const override;
  bool failed() const override { return failed_; }
  void attachView(QVideoWidget* view) override;

  // The current item's length in seconds as the player knows it; NaN until it does.
  double duration() const;
  // The player's own error text, empty while it has none.
  QString errorText() const { return player_.errorString(); }
  // Whether a sound output is attached (only while the computer has one).
  bool hasAudioOutput() const { return audio_ != nullptr; }

 private:
  void followAudioOutputs();
  void reported(qint64 milliseconds);
  void armEndTimer();
  void holdAtEnd();
  double now() const { return clock_(); }

  std::function<double()> clock_;
  QMediaPlayer player_;
  QMediaDevices devices_;
  QAudioOutput* audio_ = nullptr;
  QTimer endTimer_;
  TimelinePlayhead head_;
  bool hasItem_ = false;
  bool failed_ = false;
  float volume_ = 1.0F;
  // A seek asked for before the item was loaded; made again once it is.
  std::optional<double> pendingSeek_;
};

}  // namespace vb

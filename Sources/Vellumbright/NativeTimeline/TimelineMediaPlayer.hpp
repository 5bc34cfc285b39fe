#pragma once
// The one media player a timeline plays every take on. The app's plays through Qt Multimedia
// (QtTimelinePlayer); tests give the timeline one that only remembers what it was asked.
#include <filesystem>
#include <functional>
#include <optional>

class QVideoWidget;

namespace vb {

class TimelineMediaPlayer {
 public:
  virtual ~TimelineMediaPlayer() = default;
  // Replaces the current item with the file, or removes it (none).
  virtual void open(const std::optional<std::filesystem::path>& file) = 0;
  // Playback of the current item stops and holds at this time (seconds).
  virtual void setEndTime(double seconds) = 0;
  // Moves exactly to `seconds`; `done` runs exactly once, on the next turn of the event loop.
  virtual void seek(double seconds, std::function<void()> done) = 0;
  virtual void play(float rate) = 0;
  virtual void pause() = 0;
  virtual void setRate(float rate) = 0;
  virtual void setVolume(float volume) = 0;
  // Seconds into the current item; NaN while there is no item.
  virtual double currentTime() const = 0;
  // The current item could not be played.
  virtual bool failed() const = 0;
  // Shows the picture in `view`; none takes it off the view it was on.
  virtual void attachView(QVideoWidget* view) = 0;
};

}  // namespace vb

#pragma once
// The player of the selected take's video. The studio's own plays through Qt Multimedia without
// sound; tests give the model one that only remembers what it was asked.
#include <filesystem>
#include <memory>

class QVideoWidget;

namespace vb {

class VideoPlayer {
 public:
  virtual ~VideoPlayer() = default;
  virtual void load(const std::filesystem::path& file) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  // Playing, or waiting for data to go on playing.
  virtual bool playing() const = 0;
  virtual double duration() const = 0;  // seconds; 0 until known
  virtual double position() const = 0;  // seconds
  virtual void seekToStart() = 0;
  // Goes to `seconds` from the start (by default only the start itself is reachable).
  virtual void seek(double seconds) {
    if (seconds <= 0) seekToStart();
  }
  // Shows the picture in `view` from now on (by default it goes nowhere).
  virtual void showIn(QVideoWidget* view) { (void)view; }
  // Plays the sound too, where the computer has an audio output (by default it stays silent).
  virtual void playSound() {}
};

// A `QMediaPlayer` on a video sink, with no audio output.
std::unique_ptr<VideoPlayer> makeMediaVideoPlayer();

}  // namespace vb

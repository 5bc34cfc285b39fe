#pragma once
// A timeline player that never plays: it remembers what it was asked, and the test sets the
// time it reports and whether its item failed.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <QTimer>

#include "Vellumbright/NativeTimeline/TimelineMediaPlayer.hpp"

namespace vb::test {

class FakeTimelinePlayer : public TimelineMediaPlayer {
 public:
  void open(const std::optional<std::filesystem::path>& file) override {
    ++calls;
    item = file;
    opened.push_back(file);
    time = 0;
    failing = false;
    isPlaying = false;
  }
  void setEndTime(double seconds) override {
    ++calls;
    endTime = seconds;
  }
  void seek(double seconds, std::function<void()> done) override {
    ++calls;
    seeks.push_back(seconds);
    time = seconds;
    QTimer::singleShot(0, [done = std::move(done)] { done(); });
  }
  void play(float playRate) override {
    ++calls;
    ++plays;
    rate = playRate;
    isPlaying = true;
  }
  void pause() override {
    ++calls;
    ++pauses;
    isPlaying = false;
  }
  void setRate(float playRate) override {
    ++calls;
    rate = playRate;
  }
  void setVolume(float level) override {
    ++calls;
    volume = level;
  }
  double currentTime() const override { return item ? time : std::numeric_limits<double>::quiet_NaN(); }
  bool failed() const override { return item && failing; }
  void attachView(QVideoWidget* shown) override { view = shown; }

  // Every call that asks the player to do something (reads are not counted).
  int calls = 0;
  std::optional<std::filesystem::path> item;
  std::vector<std::optional<std::filesystem::path>> opened;
  std::vector<double> seeks;
  double endTime = std::numeric_limits<double>::quiet_NaN();
  double time = 0;
  bool failing = false;
  bool isPlaying = false;
  int plays = 0;
  int pauses = 0;
  float rate = 1;
  float volume = 1;
  QVideoWidget* view = nullptr;
};

}  // namespace vb::test

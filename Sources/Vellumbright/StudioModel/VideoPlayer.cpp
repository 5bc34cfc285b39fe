/*
 * Wraps one QMediaPlayer behind the VideoPlayer interface, converting between Qt's milliseconds
 * and the interface's seconds.
 */
#include "Vellumbright/StudioModel/VideoPlayer.hpp"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>
#include <QVideoWidget>

namespace vb {
namespace {

class MediaVideoPlayer final : public VideoPlayer {
 public:
  MediaVideoPlayer() { player_.setVideoSink(&sink_); }
  void load(const std::filesystem::path& file) override {
    player_.setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  }
  void play() override { player_.play(); }
  void pause() override { player_.pause(); }
  bool playing() const override { return player_.playbackState() == QMediaPlayer::PlayingState; }
  double duration() const override { return static_cast<double>(player_.duration()) / 1000.0; }
  double position() const override { return static_cast<double>(player_.position()) / 1000.0; }
  void seekToStart() override { player_.setPosition(0); }
  // Converts to whole milliseconds and drops the rest: 1.2345 seconds becomes position 1234.
  void seek(double seconds) override { player_.setPosition(static_cast<qint64>(seconds * 1000.0)); }
  void showIn(QVideoWidget* view) override { player_.setVideoOutput(view); }
  // Creates the audio output on the first call that finds a device. Later calls return early and
  // keep that output.
  void playSound() override {
    // Playing into no device at all brings Qt Multimedia down: without one the picture plays alone.
    if (audio_ || QMediaDevices::audioOutputs().isEmpty()) return;
    audio_ = std::make_unique<QAudioOutput>();
    player_.setAudioOutput(audio_.get());
  }

 private:
  // Declared before player_ on purpose: members are destroyed in reverse order, so the player goes
  // first and never points at a destroyed sink or audio output.
  QVideoSink sink_;
  std::unique_ptr<QAudioOutput> audio_;
  QMediaPlayer player_;
};

}  // namespace

std::unique_ptr<VideoPlayer> makeMediaVideoPlayer() { return std::make_unique<MediaVideoPlayer>(); }

}  // namespace vb

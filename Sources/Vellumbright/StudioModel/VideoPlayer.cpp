#include "Vellumbright/StudioModel/VideoPlayer.hpp"

#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>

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

 private:
  QVideoSink sink_;
  QMediaPlayer player_;
};

}  // namespace

std::unique_ptr<VideoPlayer> makeMediaVideoPlayer() { return std::make_unique<MediaVideoPlayer>(); }

}  // namespace vb

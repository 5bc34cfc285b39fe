/*
 * Opens an audio source and plays it through Qt's media player. makeMediaAudioPlayer turns the
 * source into a URL: a local file is probed first, in-memory audio is written to a scratch folder
 * and probed there, and a stream address goes straight to the player. A file that cannot be probed
 * therefore fails with NativeFailure before a player exists. The player object then owns any
 * scratch folder and deletes it when it is destroyed.
 */
#include "Vellumbright/StudioModel/AudioPlayer.hpp"

#include <optional>
#include <system_error>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

#include "Platform/AtomicFile.hpp"
#include "Platform/Media.hpp"
#include "Platform/WorkFolder.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

// The probe's duration of a file, or the sentence that says it can't be played.
double probed(const std::filesystem::path& file, const std::string& what) {
  try {
    // A file the probe can read but finds no duration for gives 0, which duration() takes as
    // unknown; only an exception counts as a failure to open.
    return platform::Media::duration(file, 10.0).value_or(0.0);
  } catch (const std::exception&) {
    throw NativeFailure(what + " could not be opened.");
  }
}

class MediaAudioPlayer final : public AudioPlayer {
 public:
  MediaAudioPlayer(QUrl url, double duration, std::optional<std::filesystem::path> scratch)
      : url_(std::move(url)), duration_(duration), scratch_(std::move(scratch)) {}

  ~MediaAudioPlayer() override {
    // Playback ends before the folder goes, so the file is not removed while the player is still
    // reading it.
    player_.stop();
    if (scratch_) {
      std::error_code ignored;
      std::filesystem::remove_all(*scratch_, ignored);
    }
  }

  bool prepare() override {
    player_.setSource(url_);
    // Qt loads media asynchronously, so this reports only an error already known when setSource
    // returns.
    return player_.error() == QMediaPlayer::NoError;
  }

  bool play() override {
    // Qt's player fails hard when it starts without an output device, so none means no playback.
    if (QMediaDevices::audioOutputs().isEmpty()) return false;
    // The output is made at the first play that finds a device and is kept for later plays.
    if (!output_) {
      output_ = std::make_unique<QAudioOutput>();
      player_.setAudioOutput(output_.get());
    }
    // Lets play() work without prepare(). A source already set is left alone, because setting it
    // again would lose the current position.
    if (player_.source().isEmpty()) player_.setSource(url_);
    player_.play();
    return player_.error() == QMediaPlayer::NoError;
  }

  void pause() override { player_.pause(); }
  void stop() override { player_.stop(); }
  bool playing() const override { return player_.playbackState() == QMediaPlayer::PlayingState; }
  double currentTime() const override { return static_cast<double>(player_.position()) / 1000.0; }
  // Qt counts in whole milliseconds and the fraction is cut off: 1.2345 s becomes 1234.
  void setCurrentTime(double seconds) override { player_.setPosition(static_cast<qint64>(seconds * 1000.0)); }
  double duration() const override {
    // The probed length wins. Without one, as for a stream, the answer is the player's own, which
    // stays 0 until Qt has learned it.
    if (duration_ > 0) return duration_;
    return static_cast<double>(player_.duration()) / 1000.0;
  }

 private:
  QUrl url_;
  double duration_ = 0;
  std::optional<std::filesystem::path> scratch_;
  // Declared before player_, so it is destroyed after it and the player never outlives the output
  // it was given.
  std::unique_ptr<QAudioOutput> output_;
  QMediaPlayer player_;
};

}  // namespace

std::unique_ptr<AudioPlayer> makeMediaAudioPlayer(const AudioSource& source) {
  switch (source.kind) {
    case AudioSource::Kind::file: {
      const double duration = probed(source.file, "“" + source.file.filename().string() + "”");
      return std::make_unique<MediaAudioPlayer>(QUrl::fromLocalFile(QString::fromStdString(source.file.string())),
                                                duration, std::nullopt);
    }
    case AudioSource::Kind::data: {
      // The player reads files; the audio goes to a private scratch folder for as long as it plays.
      std::filesystem::path folder;
      try {
        folder = platform::WorkFolder::make("voice-audio-");
        platform::writeFileAtomically(folder / "audio.mp3", source.data, 0600);
      } catch (const std::exception& error) {
        throw NativeFailure(std::string("The audio could not be saved for playing: ") + error.what());
      }
      double duration = 0;
      try {
        duration = probed(folder / "audio.mp3", "The returned audio");
      } catch (...) {
        // No player exists yet to own the folder, so it is removed here before the probe's failure
        // goes on to the caller.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
      }
      // From here the player owns the folder, and its destructor removes it.
      return std::make_unique<MediaAudioPlayer>(QUrl::fromLocalFile(QString::fromStdString((folder / "audio.mp3").string())),
                                                duration, folder);
    }
    case AudioSource::Kind::stream:
      return std::make_unique<MediaAudioPlayer>(QUrl(QString::fromStdString(source.url)), 0.0, std::nullopt);
  }
  // Reached only when kind holds a value outside the enum.
  throw NativeFailure("The audio could not be opened.");
}

}  // namespace vb

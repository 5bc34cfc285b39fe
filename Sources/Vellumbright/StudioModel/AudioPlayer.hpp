#pragma once
// The studio's audio players: the selected take's clip, the voice test lines and audio files, and
// a voice's sample stream. One interface, so tests hand the model fakes that never play.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vb {

// What a player plays: a local file, audio held in memory (a test line), or a stream address.
struct AudioSource {
  enum class Kind { file, data, stream };
  Kind kind = Kind::file;
  std::filesystem::path file;
  std::string data;
  std::string url;

  static AudioSource ofFile(std::filesystem::path file) { return {Kind::file, std::move(file), {}, {}}; }
  static AudioSource ofData(std::string data) { return {Kind::data, {}, std::move(data), {}}; }
  static AudioSource ofStream(std::string url) { return {Kind::stream, {}, {}, std::move(url)}; }
};

class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  // Readies the source for playing without starting it; false when it cannot be played.
  virtual bool prepare() = 0;
  // Starts playing from the current time; false when playback could not start.
  virtual bool play() = 0;
  virtual void pause() = 0;
  // Stops and goes back to the start.
  virtual void stop() = 0;
  virtual bool playing() const = 0;
  virtual double currentTime() const = 0;  // seconds
  virtual void setCurrentTime(double seconds) = 0;
  virtual double duration() const = 0;  // seconds; 0 when unknown
};

// Opens a player on the source; throws NativeFailure with a finished sentence when the source
// cannot be opened (this is synchronous, so a bad file is known before anything plays).
using AudioPlayerMaker = std::function<std::unique_ptr<AudioPlayer>(const AudioSource& source)>;

// The app's player: a file or data is probed with the FFmpeg libraries first, then played by a
// QMediaPlayer whose audio output exists only while the computer has an output device.
std::unique_ptr<AudioPlayer> makeMediaAudioPlayer(const AudioSource& source);

}  // namespace vb
